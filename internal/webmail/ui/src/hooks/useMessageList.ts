// The message list: loading a page of a folder or of a search, keeping it
// fresh (periodic check and the server's new-mail events), what is shown of
// it (sort, categories, conversations), and the changes the user makes to
// the messages in it.
import { useEffect, useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import {
  DEFAULT_SETTINGS,
  call,
  post,
  signalUnauthorized,
  type MessageHeader,
  type MessageList as ListAnswer,
} from '../api';
import { mark } from '../early';
import { t } from '../i18n';
import { usesOperators } from '../query';
import { categoryOf, groupConversations, orderResults, sortMessages, threadRoot, visibleCategories } from '../mailutil';
import {
  setCategory,
  setSearchScope,
  setSearchSort,
  setSort,
  type Category,
  type SearchScope,
  type SearchSort,
  type Sort,
} from '../storage';
import { errorToast, sameMsg, srcOf, worthToast, type MailState, type MailStore } from './mailStore';
import type { FolderActions } from './useFolders';
import type { Undo } from './useUndo';

export interface MessageActions {
  archive(): void;
  remove(): void;
  spam(notSpam: boolean): void;
  move(dest: string): void;
  toggleRead(): void;
  toggleStar(): void;
}

export interface ListActions {
  // Loads the page the state names (by default the state now); an answer
  // that a later load overtook is dropped.
  load(s?: MailState): Promise<void>;
  // Folders and list again.
  refresh(): void;
  // Sets a flag on the server, showing it at once. A change the user asked
  // for gets a toast with Undo, which sets the flag back; marking read on
  // opening does not. at: the folder on show when it was asked for (by
  // default the one now), where a message without its own folder is.
  setFlag(m: MessageHeader, flag: 'seen' | 'flagged', add: boolean, undoable?: boolean, at?: string): Promise<void>;
  // The changes the user can make to one message (none for null).
  actOn(m: MessageHeader | null | undefined): MessageActions;
  // Opens a page of the list, closing the open message.
  setPage(p: number): void;
  typeSearch(text: string): void;
  submitSearch(): void;
  clearSearch(): void;
  setScope(v: SearchScope): void;
  setOrder(v: SearchSort): void;
  setSort(s: Sort): void;
  setCategory(c: Category): void;
}

// rows: the messages as shown, in their order (the neighbour of a removed
// open message is opened in its place).
export function createMessageList(
  store: MailStore,
  undo: Undo,
  folders: FolderActions,
  rows: () => readonly MessageHeader[],
): ListActions {
  let seq = 0;

  // The page size, when it is not the server's own.
  const pageSize = (s: MailState) =>
    s.settings.listPageSize !== DEFAULT_SETTINGS.listPageSize ? s.settings.listPageSize : undefined;

  const load = async (s: MailState = store.get()) => {
    const mine = ++seq;
    store.set({ listLoading: true });
    const { folder, page, search, settings } = s;
    try {
      let a: ListAnswer & { indexing?: boolean };
      if (search && indexedSearch(search)) {
        a = await call<ListAnswer & { indexing?: boolean }>('/api/xsearch', {
          query: { q: search.q, sort: s.order, page, size: pageSize(s) },
        });
      } else if (s.labelView && !search) {
        a = await call<ListAnswer>('/api/labelmail', { query: { id: s.labelView } });
      } else if (search) {
        const one = search.scope === 'folder';
        const size = pageSize(s);
        a = await call<ListAnswer>('/api/search', {
          query: { folder, q: search.q, scope: one ? undefined : search.scope, page: one ? page : undefined, size: one ? size : undefined },
        });
      } else {
        a = await call<ListAnswer>('/api/messages', { query: { folder, page, size: pageSize(s) } });
      }
      if (mine !== seq) return;
      const msgs = a.messages ?? [];
      store.set({ list: msgs, total: a.total ?? 0, aux: [], indexing: !!a.indexing });
      mark('list');
      if (!search && settings.conversations && msgs.length) {
        const roots = [...new Set(msgs.map(threadRoot).filter(Boolean))];
        post<{ messages: MessageHeader[] | null }>('/api/threadaux', { folder, roots }).then(
          (x) => mine === seq && store.set({ aux: x.messages ?? [] }),
          (e) => mine === seq && worthToast(e) && store.set({ toast: errorToast(e) }),
        );
      }
    } catch (e) {
      if (mine !== seq) return;
      if (worthToast(e)) store.set({ toast: errorToast(e) });
    } finally {
      if (mine === seq) store.set({ listLoading: false });
    }
  };

  // Changes the listed copy of m; at names the folder on show when the
  // change was asked for.
  const patch = (at: string, m: MessageHeader, change: Partial<MessageHeader>) =>
    store.set((s) => ({ list: s.list.map((x) => (sameMsg({ folder: at }, x, m) ? { ...x, ...change } : x)) }));

  async function setFlag(m: MessageHeader, flag: 'seen' | 'flagged', add: boolean, undoable = false, at = store.get().folder) {
    if (undoable) undo.commitPending();
    const src = srcOf({ folder: at }, m);
    const before = { seen: m.seen, flagged: m.flagged };
    patch(at, m, flag === 'seen' ? { seen: add } : { flagged: add });
    if (flag === 'seen' && m.seen !== add) folders.bumpUnread(src, add ? -1 : 1);
    try {
      await post('/api/flags', { folder: src, uid: m.uid, flag, add });
      if (undoable) {
        const after = { ...m, [flag]: add };
        const text = flag === 'seen' ? (add ? t('markedRead') : t('markedUnread')) : add ? t('starAdded') : t('starRemoved');
        undo.offer(text, () => setFlag(after, flag, !add, false, at));
      }
    } catch (e) {
      patch(at, m, before);
      if (flag === 'seen' && m.seen !== add) folders.bumpUnread(src, add ? 1 : -1);
      store.set({ toast: errorToast(e) });
    }
  }

  // Takes a message out of the list at once; the server hears of it when the
  // undo time is over (or the next action comes, or the page closes).
  function removeWithUndo(m: MessageHeader, text: string, run: (src: string) => Promise<unknown>) {
    undo.commitPending();
    const s = store.get();
    const src = srcOf(s, m);
    const shown = rows();
    const idx = shown.findIndex((x) => sameMsg(s, x, m));
    const next = shown[idx + 1] ?? shown[idx - 1] ?? null;
    const snapshot = s.list;
    const wasOpen = !!s.selected && s.selected.uid === m.uid && s.selected.folder === src;
    store.set((cur) => ({ list: cur.list.filter((x) => !sameMsg(s, x, m)), total: Math.max(0, cur.total - 1) }));
    if (!m.seen) folders.bumpUnread(src, -1);
    if (wasOpen) store.set({ selected: next && s.settings.previewPane !== 'off' ? { folder: srcOf(s, next), uid: next.uid } : null });
    undo.defer({
      text,
      run: () => run(src),
      restore: () => {
        store.set((cur) => ({ list: snapshot, total: cur.total + 1 }));
        if (!m.seen) folders.bumpUnread(src, 1);
        if (wasOpen) store.set({ selected: { folder: src, uid: m.uid } });
      },
      done: () => folders.load(),
    });
  }

  const moveTo = (m: MessageHeader, dest: string) =>
    removeWithUndo(m, t('moved', { folder: folders.labelOf(dest) }), (src) => post('/api/move', { folder: src, dest, uid: m.uid }));

  const startSearch = (search: MailState['search']) =>
    store.set({ selected: null, page: 0, list: [], search });

  return {
    load,
    refresh() {
      folders.load();
      load();
    },
    setFlag,
    actOn: (m) => ({
      archive() {
        if (m) moveTo(m, folders.byRole('archive')?.path ?? 'Archive');
      },
      remove() {
        if (m) removeWithUndo(m, t('deleted'), (src) => post('/api/delete', { folder: src, uid: m.uid }));
      },
      spam(notSpam) {
        if (!m) return;
        removeWithUndo(m, notSpam ? t('markedNotSpam') : t('reportedSpam'), (src) =>
          post('/api/spam', { folder: src, uid: m.uid, notSpam }),
        );
      },
      move(dest) {
        if (m) moveTo(m, dest);
      },
      toggleRead() {
        if (m) setFlag(m, 'seen', !m.seen, true);
      },
      toggleStar() {
        if (m) setFlag(m, 'flagged', !m.flagged, true);
      },
    }),
    setPage: (p) => store.set({ page: p, selected: null }),
    typeSearch: (text) => store.set({ searchText: text }),
    submitSearch() {
      undo.commitPending();
      const s = store.get();
      const q = s.searchText.trim();
      // An empty box with no search on show changes nothing (the list stays).
      if (!q && !s.search) return;
      startSearch(q ? { q, scope: s.scope } : null);
    },
    clearSearch: () => store.set({ searchText: '', search: null }),
    setScope(v) {
      store.set({ scope: v });
      setSearchScope(v);
      const { search } = store.get();
      if (search) store.set({ page: 0, search: { ...search, scope: v } });
    },
    setOrder(v) {
      store.set({ order: v });
      setSearchSort(v);
    },
    setSort(v) {
      store.set({ sort: v });
      setSort(v);
    },
    setCategory(c) {
      store.set({ category: c });
      setCategory(c);
    },
  };
}

export interface ListView {
  // Category tabs over the inbox, when it has them.
  tabs: Category[];
  // The rows shown: one per conversation when they are grouped.
  rows: MessageHeader[];
  // Messages per conversation when grouped, keyed by folder and UID of its row.
  counts: Map<string, number> | undefined;
}

export function useMessageList(store: MailStore, s: MailState, undo: Undo, folders: FolderActions): ListActions & ListView {
  // ---- the list as shown ----
  const current = s.folders.find((f) => f.path === s.folder);
  const isInbox = current ? current.special === 'inbox' : s.folder.toUpperCase() === 'INBOX';
  const useCategories = !s.search && !s.labelView && isInbox && s.settings.categories && s.settings.inboxLayout === 'categories';
  const tabs = useCategories ? visibleCategories(s.list, s.category) : [];
  const displayed = useMemo(() => {
    // The index's best matches come in its order; by date, every answer
    // (index or mail server) is shown newest first alike.
    if (s.search && indexedSearch(s.search) && !s.indexing && s.order === 'relevance') return s.list;
    if (s.search) return orderResults(s.list, s.search.q, s.order);
    const base = useCategories ? s.list.filter((m) => categoryOf(m) === s.category) : s.list;
    return sortMessages(base, s.sort);
  }, [s.list, s.sort, s.category, useCategories, s.search, s.order]);
  const conversations = s.settings.conversations && !s.search && !s.labelView;
  const convs = useMemo(
    () => (conversations ? groupConversations(displayed, s.aux) : []),
    [displayed, s.aux, conversations],
  );
  const rows = conversations ? convs.map((c) => c.latest) : displayed;
  const counts = useMemo(
    () => new Map(convs.map((c) => [`${srcOf(s, c.latest)}\u0000${c.latest.uid}`, c.messages.length + c.elsewhere])),
    [convs],
  );

  const shown = useRef(rows);
  shown.current = rows;
  const actions = useMemo(() => createMessageList(store, undo, folders, () => shown.current), [store, undo, folders]);

  // The list is what the first screen waits for: its request starts as the
  // render commits, ahead of the folders and settings.
  useLayoutEffect(() => {
    actions.load(s);
  }, [
    s.folder,
    s.page,
    s.search,
    s.settings.listPageSize,
    s.settings.conversations,
    s.reloads,
    s.labelView,
    // The indexed search pages and orders on the server.
    s.search && indexedSearch(s.search) ? s.order : '',
  ]);

  // Periodic refresh.
  const period = s.settings.checkPeriod;
  useEffect(() => {
    if (period <= 0) return;
    const id = setInterval(() => actions.refresh(), Math.max(15, period) * 1000);
    return () => clearInterval(id);
  }, [period]);

  // New-mail signals from the event stream.
  useEffect(() => {
    const ctl = new AbortController();
    let retry = 0;
    let debounce = 0;
    let failures = 0;
    const connect = async () => {
      let outcome: StreamOutcome = 'failed';
      try {
        const res = await fetch('/api/events', {
          headers: { Accept: 'text/event-stream' },
          credentials: 'same-origin',
          signal: ctl.signal,
        });
        const type = res.headers.get('Content-Type') ?? '';
        if (res.ok && res.body && type.includes('text/event-stream')) {
          failures = 0;
          const reader = res.body.getReader();
          const dec = new TextDecoder();
          let buf = '';
          for (;;) {
            const { done, value } = await reader.read();
            if (done) break;
            buf += dec.decode(value, { stream: true }).replace(/\r\n?/g, '\n');
            let i: number;
            while ((i = buf.indexOf('\n\n')) >= 0) {
              const frame = buf.slice(0, i);
              buf = buf.slice(i + 2);
              if (frame.split('\n').some((l) => /^event:\s*mail\s*$/.test(l))) {
                clearTimeout(debounce);
                debounce = window.setTimeout(() => actions.refresh(), 400);
              }
            }
          }
          outcome = 'ended';
        } else {
          res.body?.cancel().catch(() => {});
          outcome = streamOutcome(res.status, type);
        }
      } catch {
        // ended or failed: try again below
      }
      if (ctl.signal.aborted) return;
      if (outcome === 'unauthorized') {
        signalUnauthorized();
        return;
      }
      if (outcome !== 'ended') failures++;
      retry = window.setTimeout(connect, streamRetryDelay(outcome, failures));
    };
    connect();
    return () => {
      ctl.abort();
      clearTimeout(retry);
      clearTimeout(debounce);
    };
  }, []);

  return { ...actions, tabs, rows, counts: conversations ? counts : undefined };
}

// A search of every folder, or one in the query language, goes to the
// mail index (which answers from the mail server while it is built).
export function indexedSearch(search: { q: string; scope: SearchScope }): boolean {
  return search.scope === 'all' || usesOperators(search.q);
}

// What an attempt to open the event stream came to: a stream that ended,
// the session gone, a server without the stream (an unknown path answers
// the start page, or 404), or a failure worth another try.
export type StreamOutcome = 'ended' | 'unauthorized' | 'unavailable' | 'failed';

export function streamOutcome(status: number, contentType: string): StreamOutcome {
  if (status === 401) return 'unauthorized';
  if (status === 404 || status === 405 || status === 501) return 'unavailable';
  if (status >= 200 && status < 300 && !contentType.includes('text/event-stream')) return 'unavailable';
  return 'failed';
}

// Milliseconds before the next attempt, after `failures` failed ones in a
// row: a stream that ended is opened again soon; failures back off
// doubling, and a server without the stream is asked rarely.
export function streamRetryDelay(outcome: StreamOutcome, failures: number): number {
  const doubling = (first: number, cap: number) => Math.min(cap, first * 2 ** Math.max(0, Math.min(20, failures - 1)));
  if (outcome === 'ended') return 5000;
  if (outcome === 'unavailable') return doubling(60_000, 30 * 60_000);
  return doubling(5000, 5 * 60_000);
}
