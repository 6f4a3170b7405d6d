// The phone layout's button for the folder drawer. Opening the drawer moves
// the focus to the open folder; closing it brings the focus back here.
import { useEffect, useRef } from 'preact/hooks';
import { t } from '../i18n';

export function DrawerButton({ open, onToggle }: { open: boolean; onToggle(): void }) {
  const ref = useRef<HTMLButtonElement>(null);
  const wasOpen = useRef(open);
  useEffect(() => {
    if (open && !wasOpen.current) {
      const nav = document.querySelector<HTMLElement>('nav.folders');
      (nav?.querySelector<HTMLElement>('[aria-current="page"]') ?? nav?.querySelector<HTMLElement>('button'))?.focus();
    } else if (!open && wasOpen.current) {
      const at = document.activeElement;
      if (!at || at === document.body || at.closest('nav.folders')) ref.current?.focus();
    }
    wasOpen.current = open;
  }, [open]);
  return (
    <button
      ref={ref}
      type="button"
      class="icon-btn drawer-btn"
      aria-expanded={open}
      aria-label={t('folders')}
      title={t('folders')}
      onClick={onToggle}
    >
      <svg class="icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" aria-hidden="true">
        <path d="M4 6h16M4 12h16M4 18h16" />
      </svg>
    </button>
  );
}
