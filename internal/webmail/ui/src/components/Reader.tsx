import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import type { Addr, Folder, Message, MessageHeader } from '../api';
import { buildURL } from '../api';
import { language, t, type Key } from '../i18n';
import { formatSize, fullDate } from '../mailutil';
import { ActionSelect } from './Controls';
import { Icon } from './Icons';

// The document shown in the sandboxed frame: the server's sanitised HTML,
// a policy that allows no script at all, links that open in a new tab and
// tell the site nothing of where they were followed from.
export function frameDocument(html: string): string {
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; img-src \'self\' data:; style-src \'unsafe-inline\'; font-src data:">' +
    '<meta name="referrer" content="no-referrer">' +
    '<base target="_blank">' +
    '<style>html{color-scheme:light}body{margin:0;padding:16px 20px;font:15px/1.55 system-ui,sans-serif;color:#1b2430;background:#fff;overflow-wrap:anywhere}img{max-width:100%;height:auto}table{max-width:100%}pre{white-space:pre-wrap}</style>' +
    '</head><body>' +
    html +
    '</body></html>'
  );
}

function MailFrame({ html }: { html: string }) {
  const ref = useRef<HTMLIFrameElement>(null);
  useEffect(() => {
    const frame = ref.current;
    if (!frame) return;
    let observer: ResizeObserver | null = null;
    const fit = () => {
      const doc = frame.contentDocument;
      if (!doc?.documentElement) return;
      frame.style.height = `${Math.max(120, doc.documentElement.scrollHeight)}px`;
    };
    // The frame runs no script of its own: its keys are handed to the
    // page's shortcuts from here.
    const onKey = (e: KeyboardEvent) => dispatchEvent(new CustomEvent('wm-frame-key', { detail: e }));
    const onLoad = () => {
      fit();
      frame.contentDocument?.addEventListener('keydown', onKey);
      const body = frame.contentDocument?.body;
      if (body && typeof ResizeObserver === 'function') {
        observer = new ResizeObserver(fit);
        observer.observe(body);
      }
    };
    frame.addEventListener('load', onLoad);
    return () => {
      frame.removeEventListener('load', onLoad);
      frame.contentDocument?.removeEventListener('keydown', onKey);
      observer?.disconnect();
    };
  }, [html]);
  return (
    <iframe
      ref={ref}
      class="mail-frame"
      title={t('reader')}
      sandbox="allow-same-origin allow-popups allow-popups-to-escape-sandbox"
      referrerpolicy="no-referrer"
      srcdoc={frameDocument(html)}
    />
  );
}

function AddrList({ label, list }: { label: string; list: Addr[] | null | undefined }) {
  if (!list?.length) return null;
  return (
    <div class="addr-line">
      <dt>{label}</dt>
      <dd>
        {list.map((a, i) => (
          <span key={i} class="addr" title={a.addr}>
            {a.name ? (
              <>
                {a.name} <span class="muted">&lt;{a.addr}&gt;</span>
              </>
            ) : (
              a.addr
            )}
            {i < list.length - 1 ? ', ' : ''}
          </span>
        ))}
      </dd>
    </div>
  );
}

export interface ReaderActions {
  back(): void;
  toggleRead(): void;
  toggleStar(): void;
  archive(): void;
  remove(): void;
  spam(notSpam: boolean): void;
  move(dest: string): void;
  showImages(always: boolean): void;
}

interface Props {
  folder: string;
  header: MessageHeader | null;
  message: Message | null;
  error: string;
  loading: boolean;
  folders: Folder[];
  actions: ReaderActions;
  showBack: boolean;
  imagesShown: boolean;
  // The whole conversation, oldest first, when it has more than this message.
  thread: MessageHeader[];
  onOpenThread(m: MessageHeader): void;
  // What to do when the message asks for a read receipt (the settings).
  receipts: 'ask' | 'always' | 'never';
  onCompose(kind: 'reply' | 'replyAll' | 'forward' | 'edit'): void;
  onSendReceipt(): void;
  // More buttons for the toolbar, and notices above the message.
  toolbarExtra?: ComponentChildren;
  noticeExtra?: ComponentChildren;
}

export function Reader({
  folder,
  header,
  message,
  error,
  loading,
  folders,
  actions,
  showBack,
  imagesShown,
  thread,
  onOpenThread,
  receipts,
  onCompose,
  onSendReceipt,
  toolbarExtra,
  noticeExtra,
}: Props) {
  if (!header) {
    return (
      <section class="reader empty" aria-label={t('reader')}>
        <Icon name="mailOpen" />
        <p>{t('selectMessage')}</p>
      </section>
    );
  }
  const inJunk = folders.find((f) => f.path === folder)?.special === 'junk';
  const inDrafts = folders.find((f) => f.path === folder)?.special === 'drafts';
  const q = { folder, uid: header.uid };
  const m = message;
  const verdictKey = m?.security ? (`verdict_${m.security.verdict}` as Key) : null;
  return (
    <section class="reader" aria-label={t('reader')}>
      <div class="toolbar" role="toolbar" aria-label={t('reader')}>
        {showBack && (
          <button type="button" class="icon-btn" onClick={actions.back} aria-label={t('back')} title={t('back')}>
            <Icon name="back" />
          </button>
        )}
        {inDrafts ? (
          <button type="button" class="icon-btn" disabled={!m} onClick={() => onCompose('edit')} aria-label={t('editDraft')} title={t('editDraft')}>
            <Icon name="pencil" />
          </button>
        ) : (
          (
            [
              ['reply', 'reply', 'reply'],
              ['replyAll', 'replyAll', 'replyAll'],
              ['forward', 'forward', 'forward'],
            ] as const
          ).map(([kind, label, icon]) => (
            <button key={kind} type="button" class="icon-btn" disabled={!m} onClick={() => onCompose(kind)} aria-label={t(label)} title={t(label)}>
              <Icon name={icon} />
            </button>
          ))
        )}
        <button type="button" class="icon-btn" onClick={actions.archive} aria-label={t('archive')} title={t('archive')}>
          <Icon name="archive" />
        </button>
        <button type="button" class="icon-btn" onClick={actions.remove} aria-label={t('delete')} title={t('delete')}>
          <Icon name="trash" />
        </button>
        <button
          type="button"
          class="icon-btn"
          onClick={() => actions.spam(inJunk)}
          aria-label={inJunk ? t('notSpam') : t('spam')}
          title={inJunk ? t('notSpam') : t('spam')}
        >
          <Icon name={inJunk ? 'inbox' : 'junk'} />
        </button>
        <button
          type="button"
          class="icon-btn"
          onClick={actions.toggleRead}
          aria-label={header.seen ? t('markUnread') : t('markRead')}
          title={header.seen ? t('markUnread') : t('markRead')}
        >
          <Icon name={header.seen ? 'mail' : 'mailOpen'} />
        </button>
        <button
          type="button"
          class={`icon-btn${header.flagged ? ' starred' : ''}`}
          onClick={actions.toggleStar}
          aria-pressed={header.flagged}
          aria-label={header.flagged ? t('unstar') : t('star')}
          title={header.flagged ? t('unstar') : t('star')}
        >
          <Icon name="star" filled={header.flagged} />
        </button>
        <label class="move">
          <span class="sr-only">{t('moveTo')}</span>
          <ActionSelect label={t('moveTo')} onPick={(v) => actions.move(v)}>
            {folders
              .filter((f) => f.path !== folder)
              .map((f) => (
                <option key={f.path} value={f.path}>
                  {'\u00a0'.repeat(f.depth * 2)}
                  {f.special ? t(`folder_${f.special}` as Key) : f.name}
                </option>
              ))}
          </ActionSelect>
        </label>
        {toolbarExtra}
        <a class="icon-btn" href={buildURL('/api/raw', q)} target="_blank" rel="noopener" title={t('rawSource')}>
          <Icon name="code" />
          <span class="sr-only">{t('rawSource')}</span>
        </a>
      </div>
      <div class="reader-scroll">
        <h2 class="subject">{(m?.subject ?? header.subject) || t('noSubject')}</h2>
        {m && (
          <dl class="headers">
            <AddrList label={t('from')} list={m.from} />
            <AddrList label={t('to')} list={m.to} />
            <AddrList label={t('cc')} list={m.cc} />
            {m.replyTo?.length && m.replyTo[0]?.addr !== m.from?.[0]?.addr ? (
              <AddrList label={t('replyTo')} list={m.replyTo} />
            ) : null}
            <div class="addr-line">
              <dt>{t('date')}</dt>
              <dd>{fullDate(m.date, language())}</dd>
            </div>
          </dl>
        )}
        {thread.length > 1 && (
          <nav class="thread" aria-label={t('conversations')}>
            <h3>{t('messagesInThread', { n: thread.length })}</h3>
            <ol>
              {thread.map((x) => {
                const current = x.uid === header.uid && (x.folder ?? folder) === folder;
                return (
                  <li key={`${x.folder}-${x.uid}`}>
                    <button
                      type="button"
                      class={current ? 'current' : x.seen ? '' : 'unread'}
                      aria-current={current ? 'true' : undefined}
                      onClick={() => onOpenThread(x)}
                    >
                      <span class="t-from">{x.from?.[0]?.name || x.from?.[0]?.addr || t('unknownSender')}</span>
                      <span class="muted">{x.snippet}</span>
                      <time class="muted">{fullDate(x.date, language())}</time>
                    </button>
                  </li>
                );
              })}
            </ol>
          </nav>
        )}
        {loading && !m && <p role="status">{t('loading')}</p>}
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        {m && (
          <>
            {m.security && verdictKey && (
              <div class={`notice verdict verdict-${m.security.verdict}`} data-testid="verdict">
                <Icon name="shield" />
                <div>
                  <strong>{t(verdictKey)}</strong>
                  {m.security.signedBy && <span class="muted"> · {t('signedBy', { domain: m.security.signedBy })}</span>}
                  {m.security.reasons.length > 0 && (
                    <ul>
                      {m.security.reasons.map((r, i) => (
                        <li key={i}>{r}</li>
                      ))}
                    </ul>
                  )}
                </div>
              </div>
            )}
            {noticeExtra}
            {m.unsubStale && <div class="notice warn">{t('unsubStale')}</div>}
            {m.receiptTo && (
              <div class="notice receipt" data-testid="receipt">
                <span>{t('receiptAsked', { addr: m.receiptTo })}</span>
                {receipts === 'ask' && (
                  <button type="button" onClick={onSendReceipt}>
                    {t('sendReceipt')}
                  </button>
                )}
              </div>
            )}
            {m.trackers && m.trackers.length > 0 && (
              <div class="notice trackers" data-testid="trackers">
                <Icon name="eye" />
                <span>
                  {t('trackers', {
                    list: m.trackers.map((h) => `${h.provider} (${h.host}${h.count > 1 ? ` ×${h.count}` : ''})`).join(', '),
                  })}
                </span>
              </div>
            )}
            {m.isHTML && m.hasRemoteImages && !imagesShown && (
              <div class="notice images" data-testid="images-blocked">
                <span>{t('imagesBlocked')}</span>
                <button type="button" onClick={() => actions.showImages(false)}>
                  {t('showImages')}
                </button>
                <button type="button" onClick={() => actions.showImages(true)}>
                  {t('alwaysShowImages')}
                </button>
              </div>
            )}
            {m.unsubscribe && (m.unsubscribe.http || m.unsubscribe.mailto) && (
              <div class="notice unsub" data-testid="unsubscribe">
                <span>{t('unsubscribeAvail')}</span>{' '}
                {m.unsubscribe.http && /^https:\/\//i.test(m.unsubscribe.http) && (
                  <a href={m.unsubscribe.http} target="_blank" rel="noopener noreferrer">
                    {t('unsubscribeWeb')}
                  </a>
                )}
                {m.unsubscribe.http && m.unsubscribe.mailto && ' · '}
                {m.unsubscribe.mailto && (
                  <a href={`mailto:${m.unsubscribe.mailto}`} target="_blank" rel="noopener noreferrer">
                    {t('unsubscribeMail', { addr: m.unsubscribe.mailto.split('?')[0] })}
                  </a>
                )}
              </div>
            )}
            {m.attachments && m.attachments.length > 0 && (
              <section class="attachments" aria-label={t('attachments')}>
                <h3>{t('attachments')}</h3>
                <ul>
                  {m.attachments.map((a) => (
                    <li key={a.part}>
                      <a
                        href={buildURL('/api/attachment', { ...q, part: a.part })}
                        download={a.filename || a.part}
                        aria-label={t('download', { name: a.filename || a.part })}
                      >
                        <Icon name="clip" />
                        <span class="att-name">{a.filename || a.part}</span>
                        <span class="muted">{formatSize(a.size)}</span>
                      </a>
                    </li>
                  ))}
                </ul>
              </section>
            )}
            <div class="body" data-testid="message-body">
              {m.isHTML ? <MailFrame html={m.html ?? ''} /> : <pre class="text-body">{m.text ?? ''}</pre>}
            </div>
          </>
        )}
      </div>
    </section>
  );
}
