import type { ComponentChildren } from 'preact';
import { t } from '../i18n';

// The foot of a settings form: the outcome of the last save, read out when
// it changes, and the submit button.
export function SaveRow({ status }: { status: string }) {
  return (
    <div class="row">
      <span role="status" aria-live="polite" class="muted">
        {status}
      </span>
      <button type="submit" class="primary">
        {t('save')}
      </button>
    </div>
  );
}

// A drop-down used as a one-shot command ("Move to…", "Insert template"):
// its first entry is the label, picking another runs the command and the
// control returns to the label.
export function ActionSelect({
  label,
  onPick,
  children,
}: {
  label: string;
  onPick: (value: string) => void;
  children: ComponentChildren;
}) {
  return (
    <select
      aria-label={label}
      value=""
      onChange={(e) => {
        const v = e.currentTarget.value;
        e.currentTarget.value = '';
        if (v) onPick(v);
      }}
    >
      <option value="">{label}</option>
      {children}
    </select>
  );
}
