// The settings tab for the mailbox's services: the search index (its state
// and a rebuild), new-mail notices through Web Push on this device, and the
// mailing lists left.
import { useEffect, useState } from 'preact/hooks';
import { call, errText, post } from '../api';
import { t } from '../i18n';
import { UnsubscribedList } from './UnsubscribedList';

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

// The server's public key (base64url) as the push manager takes it.
export function keyBytes(b64url: string): Uint8Array<ArrayBuffer> {
  const b64 = b64url.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (b64url.length % 4)) % 4);
  const bin = atob(b64);
  const out = new Uint8Array(new ArrayBuffer(bin.length));
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const pushSupported = () =>
  typeof navigator !== 'undefined' && 'serviceWorker' in navigator && typeof window !== 'undefined' && 'PushManager' in window;

function PushSection() {
  const [on, setOn] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState('');
  const registration = () => navigator.serviceWorker.ready;
  useEffect(() => {
    if (!pushSupported()) return;
    registration()
      .then((r) => r.pushManager.getSubscription())
      .then((sub) => setOn(!!sub), () => setOn(false));
  }, []);
  if (!pushSupported()) {
    return (
      <section class="settings-block" aria-labelledby="push-title">
        <h3 id="push-title">{t('pushTitle')}</h3>
        <p class="muted">{t('pushUnsupported')}</p>
      </section>
    );
  }
  const turnOn = async () => {
    if (typeof Notification !== 'undefined' && (await Notification.requestPermission()) !== 'granted') {
      throw new Error(t('pushDenied'));
    }
    const { key } = await call<{ key: string }>('/api/push/key');
    const reg = await registration();
    const sub =
      (await reg.pushManager.getSubscription()) ??
      (await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: keyBytes(key) }));
    const json = sub.toJSON();
    try {
      await post('/api/push/subscribe', { endpoint: json.endpoint, keys: json.keys });
    } catch (e) {
      await sub.unsubscribe().catch(() => false);
      throw e;
    }
  };
  const turnOff = async () => {
    const reg = await registration();
    const sub = await reg.pushManager.getSubscription();
    if (!sub) return;
    await post('/api/push/unsubscribe', { endpoint: sub.endpoint });
    await sub.unsubscribe().catch(() => false);
  };
  return (
    <section class="settings-block" aria-labelledby="push-title">
      <h3 id="push-title">{t('pushTitle')}</h3>
      <label class="check">
        <input
          type="checkbox"
          checked={!!on}
          disabled={on === null || busy}
          onChange={(e) => {
            const want = e.currentTarget.checked;
            setBusy(true);
            setNote('');
            (want ? turnOn() : turnOff()).then(
              () => {
                setOn(want);
                setNote(want ? t('pushOnDone') : t('pushOffDone'));
              },
              (err) => {
                setOn(!want);
                setNote(err instanceof Error && err.message ? err.message : errText(err));
              },
            ).finally(() => setBusy(false));
          }}
        />
        <span>{t('pushToggle')}</span>
      </label>
      {note && (
        <p class="muted" role="status">
          {note}
        </p>
      )}
    </section>
  );
}

export function MoreSettings() {
  return (
    <div class="settings more-settings">
      <IndexSection />
      <PushSection />
      <UnsubscribedList />
    </div>
  );
}
