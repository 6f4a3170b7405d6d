// The follow-ups screen (loaded on demand): conversations whose last message
// waits for the owner's answer, and those where the owner wrote last and
// waits for the other side. "Done" sets a conversation aside until someone
// writes in it again; "Snooze" sets it aside until a chosen time as well.
import { useEffect, useState } from 'preact/hooks';
import { call, errText, post, type MessageHeader } from '../api';
import { conversationKey, type Followups } from '../insights';
import { fullDate } from '../mailutil';
import { language, t } from '../i18n';
import { Dialog } from './Dialog';
import { WhenPicker, whenText } from './Snooze';

const INDEXING_RETRY_MS = 3000;

interface Props {
  onClose(): void;
  onOpen(m: MessageHeader): void;
}

// Sets a conversation aside: until a newer message, and with `until` (Unix
// milliseconds) also until then.
export function setAside(m: MessageHeader, untilMs = 0) {
  return post('/api/followups/done', { key: conversationKey(m), latest: m.date, until: Math.floor(untilMs / 1000) });
}

export function FollowupsView({ onClose, onOpen }: Props) {
  const [data, setData] = useState<Followups | null>(null);
  const [status, setStatus] = useState<{ text: string; error: boolean } | null>(null);
  const [snoozing, setSnoozing] = useState<MessageHeader | null>(null);
  const [reloads, setReloads] = useState(0);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const load = () =>
      call<Followups>('/api/followups').then(
        (a) => {
          if (!live) return;
          setData(a);
          if (a.indexing) timer = setTimeout(load, INDEXING_RETRY_MS);
        },
        (e) => live && setStatus({ text: errText(e), error: true }),
      );
    setData(null);
    load();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [reloads]);

  const drop = (m: MessageHeader) =>
    setData((d) =>
      d && {
        ...d,
        awaiting: (d.awaiting ?? []).filter((x) => x !== m),
        waiting: (d.waiting ?? []).filter((x) => x !== m),
      },
    );
  const aside = (m: MessageHeader, untilMs: number) =>
    setAside(m, untilMs).then(
      () => {
        drop(m);
        setStatus({ text: untilMs ? t('snoozedUntil', { when: whenText(untilMs) }) : t('followupDone'), error: false });
      },
      (e) => setStatus({ text: errText(e), error: true }),
    );

  const list = (id: string, title: string, items: MessageHeader[], who: (m: MessageHeader) => string, empty: string) => (
    <section aria-labelledby={id}>
      <h3 id={id}>
        {title} <span class="fu-count">{items.length}</span>
      </h3>
      {items.length === 0 ? (
        <p class="muted">{empty}</p>
      ) : (
        <ul class="followup-list" aria-labelledby={id}>
          {items.map((m) => (
            <li key={`${m.folder}\u0000${m.uid}`}>
              <button type="button" class="followup-open" onClick={() => onOpen(m)}>
                <b>{who(m)}</b>
                <span class="subject">{m.subject || t('noSubject')}</span>
                <span class="muted">{fullDate(m.date, language())}</span>
              </button>
              <button type="button" aria-label={t('followupSnoozeOf', { subject: m.subject || t('noSubject') })} onClick={() => setSnoozing(m)}>
                {t('snooze')}
              </button>
              <button type="button" aria-label={t('followupDoneOf', { subject: m.subject || t('noSubject') })} onClick={() => aside(m, 0)}>
                {t('followupDoneAction')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );

  const sender = (m: MessageHeader) => m.from?.[0]?.name || m.from?.[0]?.addr || '';
  const recipient = (m: MessageHeader) => (m.to ?? []).map((a) => a.name || a.addr).join(', ');

  return (
    <>
      <Dialog title={t('followupsTitle')} onClose={onClose} wide>
        <div class="followups">
          <button type="button" onClick={() => setReloads((n) => n + 1)}>
            {t('refresh')}
          </button>
          {status && (
            <p class={status.error ? 'form-error' : ''} role={status.error ? 'alert' : 'status'}>
              {status.text}
            </p>
          )}
          {!data && <p role="status">{t('loading')}</p>}
          {data?.indexing && <p role="status">{t('insightsIndexing')}</p>}
          {data && !data.indexing && (
            <>
              {list('fu-awaiting', t('followupsAwaiting'), data.awaiting ?? [], sender, t('followupsNoneAwaiting'))}
              {list('fu-waiting', t('followupsWaiting'), data.waiting ?? [], recipient, t('followupsNoneWaiting'))}
            </>
          )}
        </div>
      </Dialog>
      {snoozing && (
        <WhenPicker
          title={t('snooze')}
          action={t('snooze')}
          onClose={() => setSnoozing(null)}
          onPick={(ms) => {
            const m = snoozing;
            setSnoozing(null);
            aside(m, ms);
          }}
        />
      )}
    </>
  );
}
