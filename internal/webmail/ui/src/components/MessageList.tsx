import type { MessageHeader } from '../api';
import { language, t, type Key } from '../i18n';
import { useEffect } from 'preact/hooks';
import { dateGroup, listDate, senderName, warmDateFormats, type DateGroup } from '../mailutil';
import type { SearchSort, Sort, SortField } from '../storage';
import { Icon } from './Icons';
import type { Label } from '../hooks/useLabels';
import { LabelChips } from './Labels';
import { selKey } from '../selection';

interface Props {
  messages: MessageHeader[];
  // Messages per conversation, keyed by folder and UID of the row shown.
  counts?: Map<string, number>;
  selected: number;
  selectedFolder: string;
  groupByDate: boolean;
  showSnippets: boolean;
  showFolder: boolean;
  loading: boolean;
  sort: Sort;
  onSort(s: Sort): void;
  // Search results: their own order instead of the list sort.
  order?: { value: SearchSort; onChange(v: SearchSort): void };
  onOpen(m: MessageHeader): void;
  onStar(m: MessageHeader): void;
  paging: { page: number; pageSize: number; total: number; onPage(p: number): void } | null;
  title: string;
  // The folder on show, for rows that do not name their own.
  folder: string;
  // The mailbox's labels by id, for the chips on the rows.
  labels?: Map<string, Label>;
  // Rows picked for an action on several at once (keys of selKey), a click
  // on a row's check box (with Shift: the run from the last one), and a
  // row's context menu at a point of the window.
  picked?: ReadonlySet<string>;
  onPick?(m: MessageHeader, shift: boolean): void;
  onRowMenu?(m: MessageHeader, x: number, y: number): void;
}

export function rowId(m: MessageHeader): string {
  return `msg-${(m.folder ?? '').replace(/[^A-Za-z0-9]/g, '_')}-${m.uid}`;
}

// The reader's date format is built once the first rows are on screen, when
// the page is idle.
let warmed = false;
function warmLater(locale: string) {
  if (warmed) return;
  warmed = true;
  const run = () => warmDateFormats(locale);
  if (typeof requestIdleCallback === 'function') requestIdleCallback(run, { timeout: 3000 });
  else setTimeout(run, 500);
}

export function MessageList(p: Props) {
  const now = new Date();
  const locale = language();
  const hasRows = p.messages.length > 0;
  useEffect(() => {
    if (hasRows) warmLater(locale);
  }, [hasRows]);
  let lastGroup: DateGroup | null = null;
  const { paging } = p;
  // One row is in the tab order: the open one, else the first.
  const anyActive = p.messages.some((m) => m.uid === p.selected && (m.folder ?? p.selectedFolder) === p.selectedFolder);
  return (
    <section class="list-pane" aria-labelledby="list-title">
      <div class="list-head">
        <h2 id="list-title" class="list-title">
          {p.title}
        </h2>
        {p.order ? (
          <label class="sort">
            <span class="sr-only">{t('resultOrder')}</span>
            <select
              aria-label={t('resultOrder')}
              value={p.order.value}
              onChange={(e) => p.order!.onChange(e.currentTarget.value as SearchSort)}
            >
              <option value="date">{t('orderDate')}</option>
              <option value="relevance">{t('orderRelevance')}</option>
            </select>
          </label>
        ) : (
          <>
            <label class="sort">
              <span class="sr-only">{t('sortBy')}</span>
              <select
                aria-label={t('sortBy')}
                value={p.sort.field}
                onChange={(e) => p.onSort({ ...p.sort, field: e.currentTarget.value as SortField })}
              >
                <option value="date">{t('sortDate')}</option>
                <option value="from">{t('sortFrom')}</option>
                <option value="subject">{t('sortSubject')}</option>
                <option value="star">{t('sortStar')}</option>
              </select>
            </label>
            <button
              type="button"
              class="icon-btn"
              aria-label={p.sort.desc ? t('descending') : t('ascending')}
              title={p.sort.desc ? t('descending') : t('ascending')}
              onClick={() => p.onSort({ ...p.sort, desc: !p.sort.desc })}
            >
              <span aria-hidden="true">{p.sort.desc ? '↓' : '↑'}</span>
            </button>
          </>
        )}
      </div>
      {p.loading && p.messages.length === 0 ? (
        <p class="list-empty" role="status" id="message-list" tabIndex={-1}>
          {t('loading')}
        </p>
      ) : p.messages.length === 0 ? (
        <p class="list-empty" id="message-list" tabIndex={-1}>
          {t('noMessages')}
        </p>
      ) : (
        <ul class="messages" aria-label={t('messageList')} id="message-list">
          {p.messages.map((m, i) => {
            const group = p.groupByDate ? dateGroup(m.date, now) : null;
            const heading = group && group !== lastGroup ? group : null;
            lastGroup = group;
            const active = m.uid === p.selected && (m.folder ?? p.selectedFolder) === p.selectedFolder;
            return (
              <>
                {heading && (
                  <li class="group" key={`g-${heading}`}>
                    {t(heading as Key)}
                  </li>
                )}
                <li
                  key={rowId(m)}
                  id={rowId(m)}
                  class={`row${m.seen ? '' : ' unread'}${active ? ' active' : ''}${p.picked?.has(selKey(m, p.folder)) ? ' picked' : ''}`}
                  data-uid={m.uid}
                  onContextMenu={
                    p.onRowMenu &&
                    ((e) => {
                      e.preventDefault();
                      // From the keyboard (menu key, Shift+F10) the point is the row's.
                      const r = e.currentTarget.getBoundingClientRect();
                      const keyboard = e.clientX === 0 && e.clientY === 0;
                      p.onRowMenu!(m, keyboard ? r.left + 24 : e.clientX, keyboard ? r.bottom : e.clientY);
                    })
                  }
                >
                  {p.onPick && (
                    <label class="row-pick">
                      <input
                        type="checkbox"
                        tabIndex={-1}
                        checked={!!p.picked?.has(selKey(m, p.folder))}
                        aria-label={t('pickMessage', { subject: m.subject || t('noSubject') })}
                        onClick={(e) => p.onPick!(m, e.shiftKey)}
                      />
                    </label>
                  )}
                  <button
                    type="button"
                    class="row-main"
                    aria-current={active ? 'true' : undefined}
                    onClick={() => p.onOpen(m)} tabIndex={active || (!anyActive && i === 0) ? 0 : -1}>
                    <span class="from">
                      {!m.seen && <span class="sr-only">{t('unread')}: </span>}
                      {senderName(m.from) || t('unknownSender')}
                      {(p.counts?.get(`${m.folder ?? p.folder}\u0000${m.uid}`) ?? 1) > 1 && (
                        <span class="thread-count" title={t('messagesInThread', { n: p.counts!.get(`${m.folder ?? p.folder}\u0000${m.uid}`)! })}>
                          {p.counts!.get(`${m.folder ?? p.folder}\u0000${m.uid}`)}
                        </span>
                      )}
                    </span>
                    <span class="subject-line">
                      {p.labels && <LabelChips ids={m.labels} byId={p.labels} />}
                      <span class="subject">{m.subject || t('noSubject')}</span>
                      {p.showSnippets && m.snippet && <span class="snippet"> — {m.snippet}</span>}
                    </span>
                    <span class="meta">
                      {p.showFolder && m.folder && <span class="folder-tag">{m.folder}</span>}
                      {m.hasAttachments && (
                        <span title={t('attachment')}>
                          <Icon name="clip" />
                          <span class="sr-only">{t('attachment')}</span>
                        </span>
                      )}
                      <time dateTime={new Date(m.date * 1000).toISOString()}>{listDate(m.date, now, locale)}</time>
                    </span>
                  </button>
                  <button
                    type="button"
                    class={`star${m.flagged ? ' on' : ''}`}
                    aria-pressed={m.flagged}
                    aria-label={m.flagged ? t('unstar') : t('star')}
                    title={m.flagged ? t('unstar') : t('star')}
                    onClick={() => p.onStar(m)}
                    tabIndex={-1}
                  >
                    <Icon name="star" filled={m.flagged} />
                  </button>
                </li>
              </>
            );
          })}
        </ul>
      )}
      {paging && paging.total > paging.pageSize && (
        <nav class="pager" aria-label={t('messageList')}>
          <button
            type="button"
            disabled={paging.page === 0}
            onClick={() => paging.onPage(paging.page - 1)}
            aria-label={t('prevPage')}
          >
            ‹
          </button>
          <span>
            {t('pageOf', {
              from: paging.page * paging.pageSize + 1,
              to: Math.min(paging.total, (paging.page + 1) * paging.pageSize),
              total: paging.total,
            })}
          </span>
          <button
            type="button"
            disabled={(paging.page + 1) * paging.pageSize >= paging.total}
            onClick={() => paging.onPage(paging.page + 1)}
            aria-label={t('nextPage')}
          >
            ›
          </button>
        </nav>
      )}
    </section>
  );
}
