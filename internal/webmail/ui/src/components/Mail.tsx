import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import {
  ApiError,
  DEFAULT_SETTINGS,
  call,
  errText,
  post,
  type Folder,
  type Me,
  type Message,
  type MessageHeader,
  type MessageList as ListAnswer,
  type Settings,
} from '../api';
import { t, type Key } from '../i18n';
import {
  APP_TITLE,
  categoryOf,
  groupConversations,
  inboxUnread,
  newMailCount,
  orderResults,
  sortMessages,
  threadRoot,
  visibleCategories,
  windowTitle,
} from '../mailutil';
import {
  KEYS,
  read,
  getCategory,
  getPane,
  getSearchScope,
  getSearchSort,
  getSort,
  getView,
  setCategory,
  setPane,
  setSearchScope,
  setSearchSort,
  setSort,
  setView,
  type Category,
  type Lang,
  type Pane,
  type SearchScope,
  type SearchSort,
  type Sort,
} from '../storage';
import { readParams, replaceParam } from '../urlstate';
import { chooseTheme } from '../theme';
import { Dialog } from './Dialog';
import { Folders, folderLabel } from './Folders';
import { Icon, Logo } from './Icons';
import { MessageList, rowId } from './MessageList';
import { Palette, type Command } from './Palette';
import { Reader } from './Reader';
import type { ComposeKind, ComposeRequest } from './Compose';
import { browserOutbox, flushOnce, flushOutbox } from '../outbox';
import { SettingsDialog } from './Settings';
import { Splitter } from './Splitter';

interface Props {
  me: Me;
  onSignedOut(): void;
  onLanguage(l: Lang | ''): void;
}

interface Selection {
  folder: string;
  uid: number;
}

interface Toast {
  text: string;
  undo?: () => void;
  error?: boolean;
}

interface Pending {
  timer: number;
  commit(): void;
}

const UNDO_MS = 6000;

export function Mail({ me, onSignedOut, onLanguage }: Props) {
  const start = useMemo(() => getView(), []);
  const params = useMemo(() => readParams(location.search), []);
  const [folders, setFolders] = useState<Folder[]>([]);
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
  const [folder, setFolder] = useState(start.folder);
  const [page, setPage] = useState(0);
  const [reloads, setReloads] = useState(0);
  const [list, setList] = useState<MessageHeader[]>([]);
  const [total, setTotal] = useState(0);
  const [listLoading, setListLoading] = useState(true);
  const [selected, setSelected] = useState<Selection | null>(start.uid ? { folder: start.folder, uid: start.uid } : null);
  const [message, setMessage] = useState<Message | null>(null);
  const [aux, setAux] = useState<MessageHeader[]>([]);
  const [thread, setThread] = useState<MessageHeader[]>([]);
  const [msgError, setMsgError] = useState('');
  const [msgLoading, setMsgLoading] = useState(false);
  const [imagesFor, setImagesFor] = useState('');
  const [searchText, setSearchText] = useState('');
  const [search, setSearchState] = useState<{ q: string; scope: SearchScope } | null>(null);
  const [scope, setScopeState] = useState<SearchScope>(getSearchScope());
  const [order, setOrderState] = useState<SearchSort>(getSearchSort());
  const [sort, setSortState] = useState<Sort>(getSort());
  const [category, setCategoryState] = useState<Category>(getCategory());
  const [toast, setToast] = useState<Toast | null>(null);
  // The compose area is loaded on first use (or at once when drafts are open).
  const [composeMod, setComposeMod] = useState<typeof import('./Compose') | null>(null);
  const [composeReq, setComposeReq] = useState<ComposeRequest | null>(null);
  const [palette, setPalette] = useState<string | null>(params.cmd);
  const [settingsTab, setSettingsTab] = useState<'general' | 'twofa' | null>(
    params.settings === null ? null : params.settings === 'twofa' ? 'twofa' : 'general',
  );
  // Notification permission not yet decided: the bar that asks for it.
  const [notifyAsk, setNotifyAsk] = useState(false);
  const [help, setHelp] = useState(false);
  const [menu, setMenu] = useState(false);
  const [offline, setOffline] = useState(typeof navigator !== 'undefined' && !navigator.onLine);
  const [sizes, setSizes] = useState({ sidebar: getPane('sidebar'), list: getPane('list'), bottom: getPane('bottom') });

  const listSeq = useRef(0);
  const msgSeq = useRef(0);
  const pending = useRef<Pending | null>(null);
  const prevUnread = useRef<number | null>(null);
  // The folder counts last set came from the server, not from a change made here.
  const countsFromServer = useRef(false);
  const searchRef = useRef<HTMLInputElement>(null);

  // ---- loading -------------------------------------------------------------

  const loadFolders = async () => {
    try {
      const a = await call<{ folders: Folder[] | null }>('/api/folders');
      countsFromServer.current = true;
      setFolders(a.folders ?? []);
    } catch (e) {
      if (!(e instanceof ApiError && e.status === 401)) setToast({ text: errText(e), error: true });
    }
  };

  const loadList = async () => {
    const seq = ++listSeq.current;
    setListLoading(true);
    try {
      let a: ListAnswer;
      if (search) {
        const one = search.scope === 'folder';
        const size = settings.listPageSize !== DEFAULT_SETTINGS.listPageSize ? settings.listPageSize : undefined;
        a = await call<ListAnswer>('/api/search', {
          query: { folder, q: search.q, scope: one ? undefined : search.scope, page: one ? page : undefined, size: one ? size : undefined },
        });
      } else {
        const size = settings.listPageSize !== DEFAULT_SETTINGS.listPageSize ? settings.listPageSize : undefined;
        a = await call<ListAnswer>('/api/messages', { query: { folder, page, size } });
      }
      if (seq !== listSeq.current) return;
      const msgs = a.messages ?? [];
      setList(msgs);
      setTotal(a.total ?? 0);
      setAux([]);
      if (!search && settings.conversations && msgs.length) {
        const roots = [...new Set(msgs.map(threadRoot).filter(Boolean))];
        post<{ messages: MessageHeader[] | null }>('/api/threadaux', { folder, roots }).then(
          (x) => seq === listSeq.current && setAux(x.messages ?? []),
          () => {},
        );
      }
    } catch (e) {
      if (seq !== listSeq.current) return;
      if (!(e instanceof ApiError && e.status === 401)) setToast({ text: errText(e), error: true });
    } finally {
      if (seq === listSeq.current) setListLoading(false);
    }
  };

  const refresh = () => {
    loadFolders();
    loadList();
  };
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;

  useEffect(() => {
    loadFolders();
    call<Settings>('/api/settings').then(
      (s) => setSettings({ ...DEFAULT_SETTINGS, ...s }),
      () => {},
    );
    if (typeof Notification !== 'undefined' && Notification.permission === 'default') setNotifyAsk(true);
    const on = () => {
      setOffline(false);
      sendOutbox();
    };
    const off = () => setOffline(true);
    if (navigator.onLine) sendOutbox();
    if (read(KEYS.compose) !== null) loadCompose();
    addEventListener('online', on);
    addEventListener('offline', off);
    const flush = () => pending.current?.commit();
    addEventListener('pagehide', flush);
    return () => {
      removeEventListener('online', on);
      removeEventListener('offline', off);
      removeEventListener('pagehide', flush);
    };
  }, []);

  // The list is what the first screen waits for: its request starts as the
  // render commits, ahead of the folders and settings.
  useLayoutEffect(() => {
    loadList();
  }, [folder, page, search, settings.listPageSize, settings.conversations, reloads]);

  // Periodic refresh.
  useEffect(() => {
    if (settings.checkPeriod <= 0) return;
    const id = setInterval(() => refreshRef.current(), Math.max(15, settings.checkPeriod) * 1000);
    return () => clearInterval(id);
  }, [settings.checkPeriod]);

  // New-mail signals from the event stream.
  useEffect(() => {
    const ctl = new AbortController();
    let retry = 0;
    let debounce = 0;
    const connect = async () => {
      try {
        const res = await fetch('/api/events', {
          headers: { Accept: 'text/event-stream' },
          credentials: 'same-origin',
          signal: ctl.signal,
        });
        const type = res.headers.get('Content-Type') ?? '';
        if (res.ok && res.body && type.includes('text/event-stream')) {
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
                debounce = window.setTimeout(() => refreshRef.current(), 400);
              }
            }
          }
        } else {
          res.body?.cancel().catch(() => {});
        }
      } catch {
        // ended or failed: try again below
      }
      if (!ctl.signal.aborted) retry = window.setTimeout(connect, 5000);
    };
    connect();
    return () => {
      ctl.abort();
      clearTimeout(retry);
      clearTimeout(debounce);
    };
  }, []);

  // Window title and new-mail notification.
  useEffect(() => {
    if (!folders.length) return;
    const n = inboxUnread(folders);
    document.title = windowTitle(n);
    // Only mail that the server counted is new: marking a message unread
    // here raises the count too, and announces nothing.
    const grown = countsFromServer.current ? newMailCount(prevUnread.current, n) : 0;
    countsFromServer.current = false;
    prevUnread.current = n;
    if (grown > 0 && typeof Notification !== 'undefined' && Notification.permission === 'granted') {
      const note = new Notification(APP_TITLE, {
        body: t(grown > 1 ? 'newMailPlural' : 'newMail', { n: grown }),
        icon: '/kestrune-icon.svg',
        tag: 'wm-newmail',
      });
      note.onclick = () => {
        focus();
        const inbox = folders.find((f) => f.special === 'inbox');
        if (inbox) openFolder(inbox.path);
        note.close();
      };
    }
  }, [folders]);

  // ---- the open message ----------------------------------------------------

  const selKey = selected ? `${selected.folder}\u0000${selected.uid}` : '';
  const imagesShown = settings.showImages || imagesFor === selKey;

  useEffect(() => {
    if (!selected) {
      setMessage(null);
      return;
    }
    setView({ folder, uid: selected.uid });
    const seq = ++msgSeq.current;
    setMsgLoading(true);
    setMsgError('');
    setMessage(null);
    call<Message>('/api/message', {
      query: { folder: selected.folder, uid: selected.uid, images: imagesFor === selKey ? 1 : undefined },
    }).then(
      (m) => {
        if (seq !== msgSeq.current) return;
        setMessage(m);
        setMsgLoading(false);
      },
      (e) => {
        if (seq !== msgSeq.current) return;
        setMsgError(errText(e));
        setMsgLoading(false);
      },
    );
  }, [selKey, imagesFor]);

  // The conversation of the open message.
  useEffect(() => {
    setThread([]);
    if (!selected || !settings.conversations || search) return;
    const seq = msgSeq.current;
    call<{ messages: MessageHeader[] | null }>('/api/thread', { query: { folder: selected.folder, uid: selected.uid } }).then(
      (a) => seq === msgSeq.current && setThread(a.messages ?? []),
      () => {},
    );
  }, [selKey, settings.conversations]);

  // Marking read after opening, as the setting says.
  useEffect(() => {
    if (!selected || !message) return;
    const h =
      list.find((m) => m.uid === selected.uid && (m.folder ?? folder) === selected.folder) ??
      thread.find((m) => m.uid === selected.uid && m.folder === selected.folder);
    if (!h || h.seen || settings.markRead === 'never') return;
    const delay = { immediate: 0, delay2: 2000, delay5: 5000, never: 0 }[settings.markRead];
    const id = setTimeout(() => setFlag(h, 'seen', true), delay);
    return () => clearTimeout(id);
  }, [message, thread]);

  useEffect(() => {
    if (!selected) setView({ folder, uid: 0 });
  }, [folder, selected]);

  // The open palette and settings tab stay in the address bar, so a reload
  // comes back to them.
  // The address bar follows the screen as it is committed.
  useLayoutEffect(() => replaceParam('cmd', palette), [palette]);
  useLayoutEffect(() => replaceParam('settings', settingsTab), [settingsTab]);

  // ---- writing ----------------------------------------------------------------

  const loadCompose = () => import('./Compose').then((m) => setComposeMod(() => m));
  const compose = (kind: ComposeKind, m?: Message | null) => {
    if (kind !== 'new' && !m) return;
    loadCompose();
    setComposeReq((r) => ({ seq: (r?.seq ?? 0) + 1, kind, message: m ?? undefined, folder: selected?.folder ?? folder }));
  };

  // Messages queued while offline go out in order; a failure leaves the rest.
  const sendOutbox = () =>
    flushOnce(() => flushOutbox(browserOutbox, (m) => post('/api/send', m))).then(
      ({ sent, error }) => {
        if (sent > 0) {
          setToast({ text: t('outboxSent', { n: sent }) });
          refreshRef.current();
        }
        if (error) setToast({ text: errText(error), error: true });
      },
      () => {},
    );

  // A read receipt the settings send on opening, or the user on request.
  const sendReceipt = (m: Message, src: string, quiet: boolean) =>
    post('/api/receipt', { folder: src, uid: m.uid }).then(
      () => {
        setMessage((cur) => (cur && cur.uid === m.uid ? { ...cur, receiptTo: undefined } : cur));
        if (!quiet) setToast({ text: t('receiptSent') });
      },
      (e) => setToast({ text: errText(e), error: true }),
    );
  useEffect(() => {
    if (message?.receiptTo && selected && settings.readReceipts === 'always') sendReceipt(message, selected.folder, true);
  }, [message, settings.readReceipts]);

  // ---- actions ----------------------------------------------------------------

  const srcOf = (m: MessageHeader) => m.folder ?? folder;
  const sameMsg = (a: MessageHeader, b: MessageHeader) => a.uid === b.uid && srcOf(a) === srcOf(b);

  const patch = (m: MessageHeader, change: Partial<MessageHeader>) =>
    setList((l) => l.map((x) => (sameMsg(x, m) ? { ...x, ...change } : x)));

  const bumpUnread = (path: string, d: number) =>
    setFolders((fs) => fs.map((f) => (f.path === path ? { ...f, unread: Math.max(0, f.unread + d) } : f)));

  // A change the user asked for gets a toast with Undo, which sets the flag
  // back; marking read on opening does not.
  async function setFlag(m: MessageHeader, flag: 'seen' | 'flagged', add: boolean, undoable = false) {
    if (undoable) commitPending();
    const before = { seen: m.seen, flagged: m.flagged };
    patch(m, flag === 'seen' ? { seen: add } : { flagged: add });
    if (flag === 'seen' && m.seen !== add) bumpUnread(srcOf(m), add ? -1 : 1);
    try {
      await post('/api/flags', { folder: srcOf(m), uid: m.uid, flag, add });
      if (undoable) {
        const after = { ...m, [flag]: add };
        const text = flag === 'seen' ? (add ? t('markedRead') : t('markedUnread')) : add ? t('starAdded') : t('starRemoved');
        const tst: Toast = {
          text,
          undo: () => {
            setToast((cur) => (cur === tst ? null : cur));
            setFlag(after, flag, !add);
          },
        };
        setToast(tst);
      }
    } catch (e) {
      patch(m, before);
      if (flag === 'seen' && m.seen !== add) bumpUnread(srcOf(m), add ? 1 : -1);
      setToast({ text: errText(e), error: true });
    }
  }

  const commitPending = () => {
    const p = pending.current;
    if (!p) return;
    clearTimeout(p.timer);
    pending.current = null;
    p.commit();
  };

  // Takes a message out of the list at once; the server hears of it when the
  // undo time is over (or the next action comes, or the page closes).
  function removeWithUndo(m: MessageHeader, text: string, run: () => Promise<unknown>) {
    commitPending();
    const shown = rows;
    const idx = shown.findIndex((x) => sameMsg(x, m));
    const next = shown[idx + 1] ?? shown[idx - 1] ?? null;
    const snapshot = list;
    setList((l) => l.filter((x) => !sameMsg(x, m)));
    setTotal((n) => Math.max(0, n - 1));
    if (!m.seen) bumpUnread(srcOf(m), -1);
    const wasOpen = selected && selected.uid === m.uid && selected.folder === srcOf(m);
    if (wasOpen) setSelected(next && settings.previewPane !== 'off' ? { folder: srcOf(next), uid: next.uid } : null);
    const restore = () => {
      setList(snapshot);
      setTotal((n) => n + 1);
      if (!m.seen) bumpUnread(srcOf(m), 1);
      if (wasOpen) setSelected({ folder: srcOf(m), uid: m.uid });
    };
    const p: Pending = {
      timer: window.setTimeout(() => commitPending(), UNDO_MS),
      commit: () => {
        setToast((tst) => (tst && tst.undo ? null : tst));
        run().then(
          () => loadFolders(),
          (e) => {
            restore();
            setToast({ text: errText(e), error: true });
          },
        );
      },
    };
    pending.current = p;
    setToast({
      text,
      undo: () => {
        if (pending.current !== p) return;
        clearTimeout(p.timer);
        pending.current = null;
        restore();
        setToast(null);
      },
    });
  }

  const findRole = (role: string) => folders.find((f) => f.special === role);

  const actOn = (m: MessageHeader | undefined | null) => ({
    archive() {
      if (!m) return;
      const dest = findRole('archive')?.path ?? 'Archive';
      removeWithUndo(m, t('moved', { folder: folderLabelOf(dest) }), () =>
        post('/api/move', { folder: srcOf(m), dest, uid: m.uid }),
      );
    },
    remove() {
      if (!m) return;
      removeWithUndo(m, t('deleted'), () => post('/api/delete', { folder: srcOf(m), uid: m.uid }));
    },
    spam(notSpam: boolean) {
      if (!m) return;
      removeWithUndo(m, notSpam ? t('markedNotSpam') : t('reportedSpam'), () =>
        post('/api/spam', { folder: srcOf(m), uid: m.uid, notSpam }),
      );
    },
    move(dest: string) {
      if (!m) return;
      removeWithUndo(m, t('moved', { folder: folderLabelOf(dest) }), () =>
        post('/api/move', { folder: srcOf(m), dest, uid: m.uid }),
      );
    },
    toggleRead() {
      if (m) setFlag(m, 'seen', !m.seen, true);
    },
    toggleStar() {
      if (m) setFlag(m, 'flagged', !m.flagged, true);
    },
  });

  const folderLabelOf = (path: string) => {
    const f = folders.find((x) => x.path === path);
    return f ? folderLabel(f) : path;
  };

  // ---- list as shown -------------------------------------------------------

  const current = folders.find((f) => f.path === folder);
  const isInbox = current ? current.special === 'inbox' : folder.toUpperCase() === 'INBOX';
  const useCategories = !search && isInbox && settings.categories && settings.inboxLayout === 'categories';
  const tabs = useCategories ? visibleCategories(list, category) : [];
  const displayed = useMemo(() => {
    if (search) return orderResults(list, search.q, order);
    const base = useCategories ? list.filter((m) => categoryOf(m) === category) : list;
    return sortMessages(base, sort);
  }, [list, sort, category, useCategories, search, order]);
  const conversations = settings.conversations && !search;
  const convs = useMemo(
    () => (conversations ? groupConversations(displayed, aux) : []),
    [displayed, aux, conversations],
  );
  const rows = conversations ? convs.map((c) => c.latest) : displayed;
  const counts = useMemo(
    () => new Map(convs.map((c) => [`${srcOf(c.latest)}\u0000${c.latest.uid}`, c.messages.length + c.elsewhere])),
    [convs],
  );

  const header = selected
    ? list.find((m) => m.uid === selected.uid && srcOf(m) === selected.folder) ??
      thread.find((m) => m.uid === selected.uid && m.folder === selected.folder) ??
      null
    : null;
  const open = (m: MessageHeader) => {
    commitPending();
    setSelected({ folder: srcOf(m), uid: m.uid });
  };

  const openFolder = (path: string) => {
    commitPending();
    setFolder(path);
    setPage(0);
    setSelected(null);
    setSearchState(null);
    setSearchText('');
    setList([]);
    setReloads((n) => n + 1);
  };

  const step = (d: number) => {
    if (!rows.length) return;
    const idx = header ? rows.findIndex((m) => sameMsg(m, header)) : -1;
    const next = rows[Math.min(rows.length - 1, Math.max(0, idx + d))];
    if (next) {
      open(next);
      document.getElementById(rowId(next))?.scrollIntoView({ block: 'nearest' });
    }
  };

  const changeSort = (s: Sort) => {
    setSortState(s);
    setSort(s);
  };

  const changePane = (p: Pane, v: number) => setSizes((o) => ({ ...o, [p]: setPane(p, v) }));

  const saveSettings = async (s: Settings) => {
    const saved = await call<Settings>('/api/settings', { method: 'PUT', body: s });
    setSettings({ ...DEFAULT_SETTINGS, ...saved });
  };

  const signOut = async (everywhere: boolean) => {
    commitPending();
    try {
      await post(everywhere ? '/api/logout-all' : '/api/logout');
    } catch {
      // the cookie is gone either way for a plain sign-out
    }
    onSignedOut();
  };

  const doSearch = (e: Event) => {
    e.preventDefault();
    commitPending();
    const q = searchText.trim();
    setSelected(null);
    setPage(0);
    setList([]);
    setSearchState(q ? { q, scope } : null);
  };

  const acts = actOn(header);

  // ---- commands and keys ------------------------------------------------------

  const commands: Command[] = [
    { id: 'compose', label: t('compose'), hint: 'C', run: () => compose('new') },
    ...(message
      ? [
          { id: 'reply', label: t('reply'), hint: 'R', run: () => compose('reply', message) },
          { id: 'reply-all', label: t('replyAll'), hint: 'A', run: () => compose('replyAll', message) },
          { id: 'forward', label: t('forward'), hint: 'F', run: () => compose('forward', message) },
        ]
      : []),
    { id: 'refresh', label: t('refresh'), hint: 'Shift+R', run: refresh },
    ...(header
      ? [
          { id: 'archive', label: t('archive'), hint: 'E', run: acts.archive },
          { id: 'delete', label: t('delete'), hint: '#', run: acts.remove },
          { id: 'read', label: header.seen ? t('markUnread') : t('markRead'), hint: 'U', run: acts.toggleRead },
          { id: 'star', label: header.flagged ? t('unstar') : t('star'), hint: 'S', run: acts.toggleStar },
          { id: 'spam', label: t('spam'), hint: '!', run: () => acts.spam(false) },
          ...folders
            .filter((f) => f.path !== (header.folder ?? folder))
            .map((f) => ({ id: `move:${f.path}`, label: `${t('moveTo')} ${folderLabel(f)}`, run: () => acts.move(f.path) })),
        ]
      : []),
    ...folders.map((f) => ({ id: `go:${f.path}`, label: `${t('folders')}: ${folderLabel(f)}`, run: () => openFolder(f.path) })),
    { id: 'search', label: t('search'), hint: '/', run: () => searchRef.current?.focus() },
    { id: 'settings', label: t('settings'), run: () => setSettingsTab('general') },
    { id: 'twofa', label: t('twofaSettings'), run: () => setSettingsTab('twofa') },
    { id: 'theme-light', label: `${t('theme')}: ${t('themeLight')}`, run: () => chooseTheme('light') },
    { id: 'theme-dark', label: `${t('theme')}: ${t('themeDark')}`, run: () => chooseTheme('dark') },
    { id: 'theme-system', label: `${t('theme')}: ${t('themeSystem')}`, run: () => chooseTheme('system') },
    { id: 'shortcuts', label: t('shortcuts'), hint: '?', run: () => setHelp(true) },
    { id: 'signout', label: t('signOut'), run: () => signOut(false) },
    { id: 'signout-all', label: t('signOutAll'), run: () => signOut(true) },
  ];

  const keyRef = useRef<(e: KeyboardEvent) => void>(() => {});
  keyRef.current = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') {
      e.preventDefault();
      setPalette('');
      return;
    }
    if (palette !== null || settingsTab || help) return;
    const el = e.target as HTMLElement | null;
    if (el && (el.closest('input, textarea, select, [contenteditable]') || el.closest('[role=dialog]'))) return;
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const k = e.key;
    const handled = (() => {
      switch (k) {
        case 'j':
        case 'ArrowDown':
          step(1);
          return true;
        case 'k':
        case 'ArrowUp':
          step(-1);
          return true;
        case 'e':
          acts.archive();
          return true;
        case '#':
        case 'Delete':
          acts.remove();
          return true;
        case 's':
          acts.toggleStar();
          return true;
        case 'u':
        case 'U':
          acts.toggleRead();
          return true;
        case '!':
          acts.spam(current?.special === 'junk');
          return true;
        case '/':
          searchRef.current?.focus();
          return true;
        case 'c':
          compose('new');
          return true;
        case 'r':
          compose('reply', message);
          return !!message;
        case 'a':
          compose('replyAll', message);
          return !!message;
        case 'f':
          compose('forward', message);
          return !!message;
        case 'R':
          refresh();
          return true;
        case '?':
          setHelp(true);
          return true;
        case 'Escape':
          if (selected && settings.previewPane === 'off') setSelected(null);
          return !!selected;
        default:
          return false;
      }
    })();
    if (handled) e.preventDefault();
  };
  useEffect(() => {
    const h = (e: KeyboardEvent) => keyRef.current(e);
    addEventListener('keydown', h);
    return () => removeEventListener('keydown', h);
  }, []);

  // ---- layout -------------------------------------------------------------------

  const pane = settings.previewPane;
  const readerOnly = pane === 'off' && !!selected;
  const listTitle = search
    ? t('results', { q: search.q })
    : current
      ? folderLabel(current)
      : folder;
  const gridStyle =
    pane === 'right'
      ? { gridTemplateColumns: `${sizes.sidebar}px 6px ${sizes.list}px 6px minmax(0, 1fr)` }
      : { gridTemplateColumns: `${sizes.sidebar}px 6px minmax(0, 1fr)` };

  return (
    <div class={`app density-${settings.density} pane-${pane}`}>
      <a class="skip" href="#message-list">
        {t('skipToList')}
      </a>
      <header class="topbar">
        <Logo />
        <form class="search" role="search" onSubmit={doSearch}>
          <Icon name="search" />
          <input
            ref={searchRef}
            type="search"
            name="q"
            aria-label={t('search')}
            placeholder={t('search')}
            value={searchText}
            onInput={(e) => setSearchText(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                setSearchText('');
                setSearchState(null);
                (e.currentTarget as HTMLInputElement).blur();
              }
            }}
          />
          <select
            aria-label={t('searchScope')}
            value={scope}
            onChange={(e) => {
              const v = e.currentTarget.value as SearchScope;
              setScopeState(v);
              setSearchScope(v);
              if (search) {
                setPage(0);
                setSearchState({ ...search, scope: v });
              }
            }}
          >
            <option value="folder">{t('scopeFolder')}</option>
            <option value="subtree">{t('scopeSubtree')}</option>
            <option value="all">{t('scopeAll')}</option>
          </select>
          {search && (
            <button
              type="button"
              class="icon-btn"
              aria-label={t('clearSearch')}
              onClick={() => {
                setSearchText('');
                setSearchState(null);
              }}
            >
              <Icon name="close" />
            </button>
          )}
        </form>
        <button type="button" class="primary compose-btn" onClick={() => compose('new')} title={`${t('compose')} (C)`}>
          <Icon name="pencil" />
          <span>{t('compose')}</span>
        </button>
        <div class="top-actions">
          <button type="button" class="icon-btn" aria-label={t('refresh')} title={t('refresh')} onClick={refresh}>
            <Icon name="refresh" />
          </button>
          <button type="button" class="icon-btn" aria-label={t('palette')} title={`${t('palette')} (Ctrl+K)`} onClick={() => setPalette('')}>
            <Icon name="command" />
          </button>
          <button type="button" class="icon-btn" aria-label={t('settings')} title={t('settings')} onClick={() => setSettingsTab('general')}>
            <Icon name="gear" />
          </button>
          <div class="account">
            <button
              type="button"
              class="avatar"
              aria-haspopup="menu"
              aria-expanded={menu}
              aria-label={`${t('account')}: ${me.mailbox}`}
              onClick={() => setMenu(!menu)}
            >
              {(me.mailbox[0] ?? '?').toUpperCase()}
            </button>
            {menu && (
              <div
                class="menu"
                role="menu"
                aria-label={t('account')}
                onKeyDown={(e) => e.key === 'Escape' && setMenu(false)}
              >
                <p class="menu-who">{me.mailbox}</p>
                <button type="button" role="menuitem" ref={(el) => el?.focus()} onClick={() => { setMenu(false); setSettingsTab('general'); }}>
                  {t('settings')}
                </button>
                <button type="button" role="menuitem" onClick={() => { setMenu(false); setSettingsTab('twofa'); }}>
                  {t('twofaSettings')}
                </button>
                <button type="button" role="menuitem" onClick={() => signOut(false)}>
                  {t('signOut')}
                </button>
                <button type="button" role="menuitem" onClick={() => signOut(true)}>
                  {t('signOutAll')}
                </button>
              </div>
            )}
          </div>
        </div>
      </header>
      {offline && (
        <div class="offline" role="status">
          {t('offline')}
        </div>
      )}
      {notifyAsk && (
        <div class="notify-ask" role="region" aria-label={t('notifyAsk')}>
          <span>{t('notifyAsk')}</span>
          <button
            type="button"
            class="primary"
            onClick={() => {
              setNotifyAsk(false);
              Notification.requestPermission().catch(() => {});
            }}
          >
            {t('notifyOn')}
          </button>
          <button type="button" onClick={() => setNotifyAsk(false)}>
            {t('notNow')}
          </button>
        </div>
      )}
      <div class="panes" style={gridStyle}>
        <Folders
          folders={folders}
          current={folder}
          onOpen={openFolder}
          onCreate={async (name) => {
            try {
              await post('/api/folder', { name });
              setToast({ text: t('folderCreated', { name }) });
              await loadFolders();
            } catch (e) {
              setToast({ text: errText(e), error: true });
              throw e;
            }
          }}
          onRename={async (oldPath, newPath) => {
            const delim = folders.find((f) => f.path === oldPath)?.delim ?? '';
            try {
              await post('/api/folder/rename', { oldName: oldPath, newName: newPath });
              setToast({ text: t('folderRenamed', { name: newPath }) });
              // The folders below it moved with it.
              if (folder === oldPath) openFolder(newPath);
              else if (delim && folder.startsWith(oldPath + delim)) openFolder(newPath + folder.slice(oldPath.length));
              await loadFolders();
            } catch (e) {
              setToast({ text: errText(e), error: true });
              throw e;
            }
          }}
          onDelete={async (path) => {
            const delim = folders.find((f) => f.path === path)?.delim ?? '';
            try {
              await post('/api/folder/delete', { name: path });
              setToast({ text: t('folderDeleted', { name: path }) });
              if (folder === path || (delim && folder.startsWith(path + delim))) openFolder('INBOX');
              await loadFolders();
            } catch (e) {
              setToast({ text: errText(e), error: true });
              throw e;
            }
          }}
        />
        <Splitter pane="sidebar" value={sizes.sidebar} onChange={(v) => changePane('sidebar', v)} />
        <div class={`work${pane === 'bottom' ? ' stacked' : ''}`} style={pane === 'bottom' ? { gridTemplateRows: `minmax(0,1fr) 6px ${sizes.bottom}px` } : undefined}>
          {!readerOnly && (
            <div class="list-wrap">
              {tabs.length > 0 && (
                <div class="tabs cats" role="tablist" aria-label={t('categories')}>
                  {tabs.map((c) => {
                    const unread = list.filter((m) => categoryOf(m) === c && !m.seen).length;
                    return (
                      <button
                        key={c}
                        type="button"
                        role="tab"
                        aria-selected={c === category}
                        onClick={() => {
                          setCategoryState(c);
                          setCategory(c);
                        }}
                      >
                        {t(`cat_${c}` as Key)}
                        {unread > 0 && <span class="count">{unread}</span>}
                      </button>
                    );
                  })}
                </div>
              )}
              <MessageList
                title={listTitle}
                folder={folder}
                messages={rows}
                counts={conversations ? counts : undefined}
                selected={selected?.uid ?? 0}
                selectedFolder={selected?.folder ?? ''}
                groupByDate={settings.groupByDate && settings.density !== 'slim' && sort.field === 'date' && !search}
                showSnippets={settings.showSnippets}
                showFolder={!!search && search.scope !== 'folder'}
                loading={listLoading}
                sort={sort}
                onSort={changeSort}
                onOpen={open}
                onStar={(m) => setFlag(m, 'flagged', !m.flagged, true)}
                order={
                  search
                    ? {
                        value: order,
                        onChange: (v) => {
                          setOrderState(v);
                          setSearchSort(v);
                        },
                      }
                    : undefined
                }
                paging={
                  search && search.scope !== 'folder'
                    ? null
                    : {
                        page,
                        pageSize: settings.listPageSize,
                        total,
                        onPage: (p) => {
                          setPage(p);
                          setSelected(null);
                        },
                      }
                }
              />
            </div>
          )}
          {pane === 'right' && !readerOnly && (
            <Splitter pane="list" value={sizes.list} onChange={(v) => changePane('list', v)} />
          )}
          {pane === 'bottom' && <Splitter pane="bottom" vertical value={sizes.bottom} onChange={(v) => changePane('bottom', v)} />}
          {(pane !== 'off' || readerOnly) && (
            <Reader
              folder={selected?.folder ?? folder}
              header={header}
              message={message}
              error={msgError}
              loading={msgLoading}
              folders={folders}
              showBack={pane === 'off'}
              imagesShown={imagesShown}
              thread={thread.length > 1 ? thread : []}
              onOpenThread={(m) => setSelected({ folder: m.folder ?? folder, uid: m.uid })}
              receipts={settings.readReceipts}
              onCompose={(kind) => compose(kind, message)}
              onSendReceipt={() => message && selected && sendReceipt(message, selected.folder, false)}
              actions={{
                ...acts,
                back: () => setSelected(null),
                showImages: (always) => {
                  setImagesFor(selKey);
                  if (always) saveSettings({ ...settings, showImages: true }).catch((e) => setToast({ text: errText(e), error: true }));
                },
              }}
            />
          )}
        </div>
      </div>
      {toast && (
        <div class={`toast${toast.error ? ' error' : ''}`} role={toast.error ? 'alert' : 'status'} aria-live="polite">
          <span>{toast.text}</span>
          {toast.undo && (
            <button type="button" onClick={toast.undo}>
              {t('undo')}
            </button>
          )}
          <button
            type="button"
            class="icon-btn"
            aria-label={t('close')}
            onClick={() => {
              if (toast.undo) commitPending();
              setToast(null);
            }}
          >
            <Icon name="close" />
          </button>
        </div>
      )}
      {composeMod && (
        <composeMod.Composer me={me} settings={settings} request={composeReq} onToast={setToast} onSent={() => loadFolders()} />
      )}
      {palette !== null && <Palette commands={commands} initial={palette} onClose={() => setPalette(null)} />}
      {settingsTab && (
        <SettingsDialog
          settings={settings}
          initialTab={settingsTab}
          onSave={saveSettings}
          onLanguage={onLanguage}
          onClose={() => setSettingsTab(null)}
        />
      )}
      {help && (
        <Dialog title={t('shortcuts')} onClose={() => setHelp(false)}>
          <dl class="shortcuts">
            {(
              [
                ['J / ↓', 'sc_next'],
                ['K / ↑', 'sc_prev'],
                ['C', 'sc_compose'],
                ['R', 'sc_reply'],
                ['A', 'sc_replyAll'],
                ['F', 'sc_forward'],
                ['Ctrl+Enter', 'sc_send'],
                ['E', 'sc_archive'],
                ['# / Delete', 'sc_delete'],
                ['S', 'sc_star'],
                ['U', 'sc_read'],
                ['!', 'sc_spam'],
                ['/', 'sc_search'],
                ['Ctrl+K', 'sc_palette'],
                ['?', 'sc_help'],
              ] as [string, Key][]
            ).map(([k, d]) => (
              <div key={k}>
                <dt>
                  <kbd>{k}</kbd>
                </dt>
                <dd>{t(d)}</dd>
              </div>
            ))}
          </dl>
        </Dialog>
      )}
    </div>
  );
}
