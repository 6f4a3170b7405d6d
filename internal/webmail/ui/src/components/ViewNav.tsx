// The screens of the mailbox as a whole, below the folders and labels.
import { t } from '../i18n';

export type ViewScreen = 'insights' | 'followups';

export function ViewNav({ current, onOpen }: { current: string | null; onOpen(v: ViewScreen): void }) {
  const items: [ViewScreen, string][] = [
    ['followups', t('followupsTitle')],
    ['insights', t('insightsTitle')],
  ];
  return (
    <section class="label-nav view-nav" aria-labelledby="view-nav-title">
      <h3 id="view-nav-title">{t('viewsTitle')}</h3>
      <ul>
        {items.map(([v, label]) => (
          <li key={v} class={v === current ? 'current' : ''}>
            <button type="button" class="folder" data-view={v} aria-current={v === current ? 'true' : undefined} onClick={() => onOpen(v)}>
              {label}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
