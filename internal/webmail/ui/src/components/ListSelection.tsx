// The picked rows of the message list: the bar that says how many and
// offers their labels, and the labels menu that the bar, a row's context
// menu (right click, the menu key or Shift+F10) and the L key open.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { MessageHeader } from '../api';
import { t } from '../i18n';
import { LABEL_COLORS, type Label } from '../hooks/useLabels';
import { labelCover } from '../selection';
import { Icon } from './Icons';

export function SelectionBar({ count, onLabels, onClear }: { count: number; onLabels(at: HTMLElement): void; onClear(): void }) {
  return (
    <div class="selection-bar" role="toolbar" aria-label={t('selectionActions')}>
      <span role="status">{t('selectedCount', { n: count })}</span>
      <button type="button" aria-haspopup="menu" onClick={(e) => onLabels(e.currentTarget)} data-testid="selection-labels">
        <Icon name="tag" /> {t('labelAs')}
      </button>
      <button type="button" onClick={onClear}>
        {t('clearSelection')}
      </button>
    </div>
  );
}

export interface LabelsMenuAt {
  x: number;
  y: number;
  // What has the focus again when the menu closes.
  back: HTMLElement | null;
}

// One checkbox item per label: checked when every target has it, mixed when
// some do. A pick puts the label on all of them, or takes it off all when
// every one had it.
export function LabelsMenu({
  labels,
  targets,
  at,
  title,
  onPick,
  onClose,
}: {
  labels: Label[];
  targets: readonly MessageHeader[];
  at: LabelsMenuAt;
  title: string;
  onPick(id: string): void;
  onClose(): void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: at.x, top: at.y });
  const close = () => {
    onClose();
    at.back?.focus();
  };
  // Kept inside the window.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos({
      left: Math.max(4, Math.min(at.x, innerWidth - r.width - 4)),
      top: Math.max(4, Math.min(at.y, innerHeight - r.height - 4)),
    });
    // The first label, or the menu itself when there is none (Escape still closes it).
    (el.querySelector<HTMLElement>('[role=menuitemcheckbox]') ?? el).focus();
  }, [at.x, at.y]);
  useEffect(() => {
    const away = (e: Event) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onClose();
    };
    addEventListener('pointerdown', away, true);
    return () => removeEventListener('pointerdown', away, true);
  }, []);
  return (
    <div
      ref={ref}
      class="menu row-labels-menu"
      role="menu"
      aria-label={title}
      tabIndex={-1}
      style={{ left: `${pos.left}px`, top: `${pos.top}px` }}
      onKeyDown={(e) => {
        const items = [...e.currentTarget.querySelectorAll<HTMLElement>('[role=menuitemcheckbox]')];
        const cur = items.indexOf(document.activeElement as HTMLElement);
        const to = { ArrowDown: cur + 1, ArrowUp: cur - 1, Home: 0, End: items.length - 1 }[e.key];
        if (e.key === 'Escape' || e.key === 'Tab') {
          e.preventDefault();
          e.stopPropagation();
          close();
        } else if (to !== undefined && items.length) {
          e.preventDefault();
          e.stopPropagation();
          items[(to + items.length) % items.length].focus();
        }
      }}
    >
      <p class="menu-who">{title}</p>
      {labels.length === 0 && <p class="menu-who">{t('noLabels')}</p>}
      {labels.map((l) => {
        const cover = labelCover(targets, l.id);
        return (
          <button
            key={l.id}
            type="button"
            role="menuitemcheckbox"
            aria-checked={cover === 'all' ? 'true' : cover === 'some' ? 'mixed' : 'false'}
            onClick={() => {
              close();
              onPick(l.id);
            }}
          >
            <span class="label-dot" style={{ background: l.color || LABEL_COLORS[0] }} aria-hidden="true" />
            <span class="label-mark" aria-hidden="true">
              {cover === 'all' ? '✓' : cover === 'some' ? '–' : ''}
            </span>
            {l.name}
          </button>
        );
      })}
    </div>
  );
}
