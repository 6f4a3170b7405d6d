import { t } from '../i18n';
import { PANE_LIMITS, clampPane, type Pane } from '../storage';

// A draggable, keyboard-operable divider that sets one pane size.
export function Splitter({
  pane,
  value,
  onChange,
  vertical,
}: {
  pane: Pane;
  value: number;
  onChange(v: number): void;
  vertical?: boolean;
}) {
  const lim = PANE_LIMITS[pane];
  const onPointerDown = (e: PointerEvent) => {
    e.preventDefault();
    const start = vertical ? e.clientY : e.clientX;
    const base = value;
    const move = (ev: PointerEvent) => {
      const d = (vertical ? ev.clientY : ev.clientX) - start;
      onChange(clampPane(pane, vertical ? base - d : base + d));
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const onKey = (e: KeyboardEvent) => {
    const step = e.shiftKey ? 40 : 10;
    const grow = vertical ? 'ArrowUp' : 'ArrowRight';
    const shrink = vertical ? 'ArrowDown' : 'ArrowLeft';
    if (e.key === grow) onChange(clampPane(pane, value + step));
    else if (e.key === shrink) onChange(clampPane(pane, value - step));
    else return;
    e.preventDefault();
  };
  return (
    <div
      class={`splitter${vertical ? ' vertical' : ''}`}
      role="separator"
      tabIndex={0}
      aria-orientation={vertical ? 'horizontal' : 'vertical'}
      aria-valuemin={lim.min}
      aria-valuemax={lim.max}
      aria-valuenow={value}
      aria-label={pane === 'sidebar' ? t('folders') : pane === 'list' ? t('messageList') : t('reader')}
      onPointerDown={onPointerDown}
      onKeyDown={onKey}
    />
  );
}
