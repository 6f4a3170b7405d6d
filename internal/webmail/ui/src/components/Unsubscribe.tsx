// One-click unsubscribe from the reader: the server unsubscribes (the
// list's one-click POST, or the unsubscribe mail) and says how it went; the
// answer is shown as text. A list that offers only a web page gets a link.
import { useState } from 'preact/hooks';
import { errText, post, type UnsubInfo } from '../api';
import { t } from '../i18n';

interface Answer {
  ok: boolean;
  method: string;
  message: string;
  open?: string;
}

export function UnsubscribeAction({ folder, uid, info }: { folder: string; uid: number; info: UnsubInfo }) {
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string; open?: string } | null>(null);
  if (!info.oneClick && !info.mailto) return null;
  return (
    <div class="notice unsub-action" data-testid="unsubscribe-action">
      {!result?.ok && (
        <button
          type="button"
          disabled={busy}
          onClick={() => {
            setBusy(true);
            post<Answer>('/api/unsubscribe', { folder, uid }).then(
              (a) => setResult({ ok: a.ok, text: a.message, open: a.open }),
              (e) => setResult({ ok: false, text: errText(e) }),
            ).finally(() => setBusy(false));
          }}
        >
          {info.oneClick ? t('unsubscribeOneClick') : t('unsubscribeByMail')}
        </button>
      )}
      {result && (
        <span role="status" class={result.ok ? 'unsub-ok' : 'unsub-failed'}>
          {result.text}
        </span>
      )}
      {result?.open && /^https:\/\//i.test(result.open) && (
        <a href={result.open} target="_blank" rel="noopener noreferrer">
          {t('unsubscribeWeb')}
        </a>
      )}
    </div>
  );
}
