// Snoozing and sending later: the picker of a time (presets in the owner's
// time zone, or a date and time), the Snoozed view with unsnooze, and the
// Scheduled view with cancel.
import { useEffect, useState } from 'preact/hooks';
import { call, errText, post, type MessageHeader } from '../api';
import { language, t } from '../i18n';
import { fullDate, senderName } from '../mailutil';
import { localZone, parseLocalInput, presets, toLocalInput } from '../when';
import { Dialog } from './Dialog';

export function whenText(ms: number): string {
  return fullDate(Math.floor(ms / 1000), language());
}

// Picks a moment ahead: resolves onPick with Unix milliseconds.
export function WhenPicker({ title, action, onPick, onClose }: { title: string; action: string; onPick(ms: number): void; onClose(): void }) {
  const [now] = useState(() => Date.now());
  const zone = localZone();
  const [custom, setCustom] = useState(() => toLocalInput(now + 3600_000, zone));
  const [error, setError] = useState('');
  return (
    <Dialog title={title} onClose={onClose}>
      <div class="when-picker">
        {presets(now, zone).map((p) => (
          <button key={p.kind} type="button" data-preset={p.kind} onClick={() => onPick(p.at)}>
            <span>{t(p.kind)}</span> <span class="muted">{whenText(p.at)}</span>
          </button>
        ))}
        <form
          class="when-custom"
          onSubmit={(e) => {
            e.preventDefault();
            const at = parseLocalInput(custom, zone);
            if (at === null || at <= Date.now()) {
              setError(t('whenInPast'));
              return;
            }
            onPick(at);
          }}
        >
          <label>
            <span>{t('pickDateTime')}</span>{' '}
            <input type="datetime-local" value={custom} onInput={(e) => setCustom(e.currentTarget.value)} />
          </label>
          <button type="submit" class="primary">
            {action}
          </button>
        </form>
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
      </div>
    </Dialog>
  );
}

// Snoozes a message until ms; the caller takes it off the list.
export function snooze(folder: string, m: MessageHeader, ms: number) {
  return post('/api/snooze', { folder, uid: m.uid, until: Math.floor(ms / 1000) });
}

interface SnoozeEntry {
  messageId: string;
  wakeAt: number;
  origFolder: string;
}
interface ScheduledEntry {
  messageId: string;
  sendAt: number;
  to: string;
  subject: string;
}

const bare = (id: string) => id.trim().replace(/^<|>$/g, '');

// The messages in the Snoozed folder, each with the time it comes back.
export function SnoozedView({
  messages,
  onOpen,
  onChanged,
  onToast,
}: {
  messages: MessageHeader[];
  onOpen(m: MessageHeader): void;
  onChanged(): void;
  onToast(text: string, error?: boolean): void;
}) {
  const [entries, setEntries] = useState<SnoozeEntry[]>([]);
  useEffect(() => {
    call<{ snoozes: SnoozeEntry[] | null }>('/api/snoozes').then(
      (a) => setEntries(a.snoozes ?? []),
      (e) => onToast(errText(e), true),
    );
  }, [messages]);
  const wake = new Map(entries.map((e) => [bare(e.messageId), e.wakeAt]));
  return (
    <section class="list-pane" aria-labelledby="snoozed-title">
      <div class="list-head">
        <h2 id="snoozed-title" class="list-title">
          {t('snoozed')}
        </h2>
      </div>
      {messages.length === 0 ? (
        <p class="list-empty">{t('nothingSnoozed')}</p>
      ) : (
        <ul class="view-list" aria-label={t('snoozed')} id="message-list">
          {messages.map((m) => {
            const at = wake.get(bare(m.messageId));
            return (
              <li key={m.uid} class="snoozed-row">
                <button type="button" class="link grow" onClick={() => onOpen(m)}>
                  <b>{senderName(m.from) || t('unknownSender')}</b> · <span class="subject">{m.subject || t('noSubject')}</span>
                  {at ? <span class="muted"> · {t('snoozedUntil', { when: whenText(at * 1000) })}</span> : null}
                </button>
                <button
                  type="button"
                  onClick={() =>
                    post('/api/unsnooze', { uid: m.uid }).then(
                      () => {
                        onToast(t('unsnoozed'));
                        onChanged();
                      },
                      (e) => onToast(errText(e), true),
                    )
                  }
                >
                  {t('unsnooze')}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

// Messages waiting to be sent, each with its time and a cancel.
export function ScheduledView({ onChanged, onToast, reloads }: { onChanged(): void; onToast(text: string, error?: boolean): void; reloads: number }) {
  const [entries, setEntries] = useState<ScheduledEntry[] | null>(null);
  const load = () =>
    call<{ scheduled: ScheduledEntry[] | null }>('/api/scheduled').then(
      (a) => setEntries((a.scheduled ?? []).slice().sort((x, y) => x.sendAt - y.sendAt)),
      (e) => onToast(errText(e), true),
    );
  useEffect(() => {
    load();
  }, [reloads]);
  return (
    <section class="list-pane" aria-labelledby="scheduled-title">
      <div class="list-head">
        <h2 id="scheduled-title" class="list-title">
          {t('scheduled')}
        </h2>
      </div>
      {entries === null ? (
        <p class="list-empty" role="status">
          {t('loading')}
        </p>
      ) : entries.length === 0 ? (
        <p class="list-empty">{t('nothingScheduled')}</p>
      ) : (
        <ul class="view-list" aria-label={t('scheduled')} id="message-list">
          {entries.map((e) => (
            <li key={e.messageId} class="scheduled-row">
              <span class="grow">
                <b>{e.to}</b> · <span class="subject">{e.subject || t('noSubject')}</span>
                <span class="muted"> · {t('scheduledFor', { when: whenText(e.sendAt * 1000) })}</span>
              </span>
              <button
                type="button"
                aria-label={`${t('cancelSend')}: ${e.subject || t('noSubject')}`}
                onClick={() =>
                  post('/api/schedule/cancel', { messageId: e.messageId }).then(
                    () => {
                      onToast(t('sendCancelled'));
                      load();
                      onChanged();
                    },
                    (err) => onToast(errText(err), true),
                  )
                }
              >
                {t('cancelSend')}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
