// Labels on screen: the list in the sidebar (a label's view), chips on
// message rows, the menu that puts labels on a message and takes them off,
// and the dialog that creates, renames, recolours and deletes them.
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { chipText, LABEL_COLORS, type Label } from '../hooks/useLabels';
import { Dialog } from './Dialog';
import { Icon } from './Icons';

export function LabelChip({ label }: { label: Label }) {
  const bg = label.color || LABEL_COLORS[0];
  return (
    <span class="label-chip" style={{ background: bg, color: chipText(bg) }}>
      {label.name}
    </span>
  );
}

// The chips of a message's labels that are still defined.
export function LabelChips({ ids, byId }: { ids: readonly string[] | null | undefined; byId: Map<string, Label> }) {
  const shown = (ids ?? []).map((id) => byId.get(id)).filter((l): l is Label => !!l);
  if (!shown.length) return null;
  return (
    <span class="label-chips" aria-label={t('labels')}>
      {shown.map((l) => (
        <LabelChip key={l.id} label={l} />
      ))}
    </span>
  );
}

export function LabelNav({
  labels,
  current,
  onOpen,
  onManage,
}: {
  labels: Label[];
  current: string | null;
  onOpen(id: string): void;
  onManage(): void;
}) {
  return (
    <section class="label-nav" aria-labelledby="label-nav-title">
      <h3 id="label-nav-title">{t('labels')}</h3>
      <ul>
        {labels.map((l) => (
          <li key={l.id} class={l.id === current ? 'current' : ''}>
            <button
              type="button"
              class="folder label-link"
              data-label={l.id}
              aria-current={l.id === current ? 'true' : undefined}
              onClick={() => onOpen(l.id)}
            >
              <span class="label-dot" style={{ background: l.color || LABEL_COLORS[0] }} aria-hidden="true" />
              {l.name}
            </button>
          </li>
        ))}
      </ul>
      <button type="button" class="new-folder" onClick={onManage}>
        <Icon name="gear" /> {t('manageLabels')}
      </button>
    </section>
  );
}

// Labels of one message, each a checkbox of a menu.
export function LabelMenu({
  labels,
  applied,
  onToggle,
}: {
  labels: Label[];
  applied: readonly string[];
  onToggle(id: string, add: boolean): void;
}) {
  const [open, setOpen] = useState(false);
  return (
    <div class="label-menu">
      <button
        type="button"
        class="icon-btn"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={t('labelAs')}
        title={t('labelAs')}
        onClick={() => setOpen(!open)}
      >
        <Icon name="tag" />
      </button>
      {open && (
        <div
          class="menu"
          role="menu"
          aria-label={t('labelAs')}
          onKeyDown={(e) => {
            const items = [...e.currentTarget.querySelectorAll<HTMLElement>('[role=menuitemcheckbox]')];
            const at = items.indexOf(document.activeElement as HTMLElement);
            const to = { ArrowDown: at + 1, ArrowUp: at - 1 }[e.key];
            if (e.key === 'Escape') {
              e.stopPropagation();
              setOpen(false);
            } else if (to !== undefined && items.length) {
              e.preventDefault();
              items[(to + items.length) % items.length].focus();
            }
          }}
        >
          {labels.length === 0 && <p class="menu-who">{t('noLabels')}</p>}
          {labels.map((l, i) => {
            const on = applied.includes(l.id);
            return (
              <button
                key={l.id}
                type="button"
                role="menuitemcheckbox"
                aria-checked={on}
                ref={i === 0 ? (el) => el?.focus() : undefined}
                onClick={() => {
                  setOpen(false);
                  onToggle(l.id, !on);
                }}
              >
                <span class="label-dot" style={{ background: l.color || LABEL_COLORS[0] }} aria-hidden="true" />
                {on ? '✓ ' : ''}
                {l.name}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}

interface Draft extends Label {
  key: number;
}

export function LabelManager({
  labels,
  onSave,
  onClose,
}: {
  labels: Label[];
  onSave(list: Label[]): Promise<unknown>;
  onClose(): void;
}) {
  let next = 0;
  const [rows, setRows] = useState<Draft[]>(() => labels.map((l) => ({ ...l, key: next++ })));
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const change = (key: number, c: Partial<Label>) => setRows((r) => r.map((x) => (x.key === key ? { ...x, ...c } : x)));
  return (
    <Dialog title={t('manageLabels')} onClose={onClose}>
      <form
        class="label-manager"
        onSubmit={(e) => {
          e.preventDefault();
          setBusy(true);
          setError('');
          onSave(rows.filter((r) => r.name.trim()).map(({ id, name, color }) => ({ id, name: name.trim(), color }))).then(
            onClose,
            (err: Error) => {
              setError(err.message);
              setBusy(false);
            },
          );
        }}
      >
        <ul>
          {rows.map((r, i) => (
            <li key={r.key}>
              <input
                type="color"
                aria-label={t('labelColor', { name: r.name || String(i + 1) })}
                value={r.color || LABEL_COLORS[0]}
                onInput={(e) => change(r.key, { color: e.currentTarget.value })}
              />
              <input
                aria-label={t('labelName', { n: i + 1 })}
                value={r.name}
                maxLength={60}
                onInput={(e) => change(r.key, { name: e.currentTarget.value })}
              />
              <button
                type="button"
                class="icon-btn"
                aria-label={t('deleteLabel', { name: r.name || String(i + 1) })}
                onClick={() => setRows((x) => x.filter((y) => y.key !== r.key))}
              >
                <Icon name="trash" />
              </button>
            </li>
          ))}
        </ul>
        <button
          type="button"
          onClick={() =>
            setRows((x) => [
              ...x,
              { id: '', name: '', color: LABEL_COLORS[x.length % LABEL_COLORS.length], key: Math.max(0, ...x.map((y) => y.key)) + 1 },
            ])
          }
        >
          <Icon name="plus" /> {t('newLabel')}
        </button>
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <div class="row">
          <button type="button" onClick={onClose}>
            {t('cancel')}
          </button>
          <button type="submit" class="primary" disabled={busy}>
            {t('save')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
