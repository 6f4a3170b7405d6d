// The settings list of the senders the owner left from the reader (one-click
// or by email), newest first as the server keeps them: the date, the sender
// and how. Shown as text only.
import { useEffect, useState } from 'preact/hooks';
import { call, errText } from '../api';
import { language, t, type Key } from '../i18n';
import { dateFormat } from '../mailutil';

export interface UnsubRecord {
  sender: string;
  at: number;
  method: string;
}

const METHOD_KEYS: Record<string, Key> = { 'one-click': 'unsubMethodOneClick', email: 'unsubMethodEmail' };

// How a sender was left, in the interface language (an unknown way as the
// server wrote it).
export function unsubMethodText(method: string): string {
  const k = METHOD_KEYS[method];
  return k ? t(k) : method;
}

export function UnsubscribedList() {
  const [list, setList] = useState<UnsubRecord[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    call<{ unsubscribed: UnsubRecord[] | null }>('/api/unsubscribed').then(
      (a) => setList(a.unsubscribed ?? []),
      (e) => setError(errText(e)),
    );
  }, []);
  const locale = language();
  return (
    <section class="settings-block unsub-list" aria-labelledby="unsub-list-title">
      <h3 id="unsub-list-title">{t('unsubListTitle')}</h3>
      {error ? (
        <p class="error" role="alert">
          {error}
        </p>
      ) : !list ? (
        <p role="status">{t('loading')}</p>
      ) : list.length === 0 ? (
        <p class="muted">{t('unsubListEmpty')}</p>
      ) : (
        <table data-testid="unsubscribed-list">
          <thead>
            <tr>
              <th scope="col">{t('unsubListDate')}</th>
              <th scope="col">{t('unsubListSender')}</th>
              <th scope="col">{t('unsubListMethod')}</th>
            </tr>
          </thead>
          <tbody>
            {list.map((r) => (
              <tr key={r.sender}>
                <td>
                  <time dateTime={new Date(r.at * 1000).toISOString()}>
                    {r.at > 0 ? dateFormat(locale, 'dayMonthYear').format(new Date(r.at * 1000)) : ''}
                  </time>
                </td>
                <td class="unsub-sender">{r.sender}</td>
                <td>{unsubMethodText(r.method)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
