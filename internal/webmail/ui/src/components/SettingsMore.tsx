// The settings tab for the mailbox's services: the search index (its state
// and a rebuild).
import { useEffect, useState } from 'preact/hooks';
import { call, errText, post } from '../api';
import { t } from '../i18n';

interface IndexStatus {
  ready: boolean;
  building: boolean;
  docs: number;
}

export function indexStatusText(s: IndexStatus): string {
  if (s.building) return t('indexBuilding', { n: s.docs });
  if (s.ready) return t('indexReady', { n: s.docs });
  return t('indexEmpty');
}

function IndexSection() {
  const [st, setSt] = useState<IndexStatus | null>(null);
  const [note, setNote] = useState('');
  const load = () => call<IndexStatus>('/api/index/status').then(setSt, (e) => setNote(errText(e)));
  useEffect(() => {
    load();
  }, []);
  // While it builds, the count is asked for again now and then.
  useEffect(() => {
    if (!st?.building) return;
    const id = setTimeout(load, 2000);
    return () => clearTimeout(id);
  }, [st]);
  return (
    <section class="settings-block" aria-labelledby="index-title">
      <h3 id="index-title">{t('indexTitle')}</h3>
      <p role="status" data-testid="index-status">
        {st ? indexStatusText(st) : t('loading')}
      </p>
      <button
        type="button"
        disabled={!!st?.building}
        onClick={() =>
          post('/api/index/rebuild').then(
            () => {
              setNote(t('indexRebuilding'));
              load();
            },
            (e) => setNote(errText(e)),
          )
        }
      >
        {t('indexRebuild')}
      </button>
      {note && <p class="muted">{note}</p>}
    </section>
  );
}

export function MoreSettings() {
  return (
    <div class="settings more-settings">
      <IndexSection />
    </div>
  );
}
