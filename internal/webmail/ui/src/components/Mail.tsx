// The mail screen: folders, the message list and the reader, with the
// compose area, the command palette, the settings and the keyboard. Its state
// lives in one store (hooks/mailStore); the hooks load and change it.
import { menuKeyDown } from '../menukeys';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { DEFAULT_SETTINGS, call, errText, post, type Me, type Message, type Settings } from '../api';
import { createMailStore, sameMsg, type SettingsTab, type Toast } from '../hooks/mailStore';
import { useFolders } from '../hooks/useFolders';
import { useMessage } from '../hooks/useMessage';
import { useMessageList } from '../hooks/useMessageList';
import { SHORTCUT_HELP, useShortcuts } from '../hooks/useShortcuts';
import { useUndo } from '../hooks/useUndo';
import { t } from '../i18n';
import { categoryOf } from '../mailutil';
import { KEYS, LANGS, read, getLang, getPane, getView, setLang, setPane, type Lang, type Pane, type SearchScope } from '../storage';
import { useStore } from '../store';
import { readParams, replaceParam } from '../urlstate';
import { chooseTheme } from '../theme';
import { Dialog } from './Dialog';
import { Folders, folderLabel } from './Folders';
import { Icon, Logo } from './Icons';
import { MessageList, rowId } from './MessageList';
import { Palette, type Command } from './Palette';
import { Reader } from './Reader';
import type { ComposeKind, ComposeRequest } from './Compose';
import { browserOutbox, flushOnce, flushOutbox, refusedEntries, type OutboxEntry } from '../outbox';
import { SettingsDialog } from './Settings';
import { Splitter } from './Splitter';
import { InboxLanes, organiseApplies, organiseRows, useOrganise } from './InboxLanes';
import { PaletteOnly } from './ShortcutMap';
import { ViewNav } from './ViewNav';
import { prefetchAnalytics } from '../analyticsFetch';

// The screens over the mail that load on demand.
type Screen = 'organise' | 'filters' | 'contacts' | 'insights' | 'followups' | 'ask';
// The screens a link or a reload opens (the "view" parameter).
const VIEW_SCREENS: readonly Screen[] = ['contacts', 'insights', 'followups', 'ask'];
import { useLabels } from '../hooks/useLabels';
import { LabelChips, LabelManager, LabelMenu, LabelNav } from './Labels';
import { SearchSuggestions, SUGGEST_ID, suggestOptionId, useSearchSuggest } from './SearchSuggest';
import { rememberQuery } from '../query';
import { indexedSearch } from '../hooks/useMessageList';
import type { MessageHeader } from '../api';
import { UnsubscribeAction } from './Unsubscribe';
import { ScheduledView, SnoozedView, WhenPicker, snooze, whenText } from './Snooze';
import { CategoryTabs } from './CategoryTabs';
import { DrawerButton } from './PhoneNav';
import { useBackLayer, usePhone } from '../hooks/usePhone';
import { LabelsMenu, SelectionBar, type LabelsMenuAt } from './ListSelection';
import { keepShown, labelChange, labelMany, pickRows, selKey, withLabel } from '../selection';
import { useAssistant } from '../hooks/useAssistant';
import { ActionSelect } from './Controls';
import { endEarly } from '../early';

interface Props {
  me: Me;
  onSignedOut(): void;
  onLanguage(l: Lang | ''): void;
}

export function Mail({ me, onSignedOut, onLanguage }: Props) {
  const store = useMemo(() => createMailStore(getView(), readParams(location.search)), []);
  const s = useStore(store);
  const { folders, settings, folder, page, total, listLoading, selected, message, thread, msgError, msgLoading } = s;
  const { searchText, search, scope, order, sort, category, toast, palette, settingsTab, help } = s;
  const setToast = (v: Toast | null) => store.set({ toast: v });
  const setPalette = (v: string | null) => store.set({ palette: v });
  const setSettingsTab = (v: SettingsTab | null) => store.set({ settingsTab: v });
  const setHelp = (v: boolean) => store.set({ help: v });

  // The compose area is loaded on first use (or at once when drafts are open).
  const [composeMod, setComposeMod] = useState<typeof import('./Compose') | null>(null);
  const [composeReq, setComposeReq] = useState<ComposeRequest | null>(null);
  // Notification permission not yet decided: the bar that asks for it.
  const [notifyAsk, setNotifyAsk] = useState(false);
  const [menu, setMenu] = useState(false);
  const avatarRef = useRef<HTMLButtonElement>(null);
  // Queued messages of this mailbox that the server refused.
  const [held, setHeld] = useState<OutboxEntry[]>([]);
  const [offline, setOffline] = useState(typeof navigator !== 'undefined' && !navigator.onLine);
  const [sizes, setSizes] = useState({ sidebar: getPane('sidebar'), list: getPane('list'), bottom: getPane('bottom') });
  const searchRef = useRef<HTMLInputElement>(null);
  const params = useMemo(() => readParams(location.search), []);
  const [screen, setScreen] = useState<Screen | null>(VIEW_SCREENS.find((v) => v === params.view) ?? null);
  const [screens, setScreens] = useState<typeof import('./Screens') | null>(null);
  // The assistant: whether it is on, its screens (loaded on demand) and the
  // message task on show.
  const ai = useAssistant(me);
  const [aiMod, setAiMod] = useState<typeof import('./Assistant') | null>(null);
  const [aiTask, setAiTask] = useState<{ kind: 'summarize' | 'tasks' | 'reply'; folder: string; uid: number; message: Message } | null>(null);
  const loadAI = () => import('./Assistant').then((m) => setAiMod(() => m), (e) => setToast({ text: errText(e), error: true }));
  const startAI = (kind: 'summarize' | 'tasks' | 'reply') => {
    if (!message || !selected) return;
    loadAI();
    setAiTask({ kind, folder: selected.folder, uid: selected.uid, message });
  };
  // The ask screen named in the address bar closes when the assistant is off.
  useEffect(() => {
    if (screen === 'ask' && ai.known && !ai.on) setScreen(null);
  }, [screen, ai.known, ai.on]);
  const openScreen = (x: Screen | null) => {
    if (x === 'insights') prefetchAnalytics();
    if (x === 'ask') loadAI();
    else if (x) import('./Screens').then((m) => setScreens(() => m), (e) => setToast({ text: errText(e), error: true }));
    setScreen(x);
  };
  useEffect(() => {
    if (screen) openScreen(screen);
  }, []);
  useLayoutEffect(() => replaceParam('view', screen && VIEW_SCREENS.includes(screen) ? screen : null), [screen]);
  const organise = useOrganise(params.lane ?? null, (text) => setToast({ text, error: true }));
  const labels = useLabels();
  const [labelsOpen, setLabelsOpen] = useState(false);
  // The message whose snooze time is being picked.
  const [snoozing, setSnoozing] = useState<MessageHeader | null>(null);
  const suggestion = useSearchSuggest(
    searchText,
    labels.list,
    folders.map((f) => f.path),
    (v) => store.set({ searchText: v }),
  );
  // Phone layout: the folder drawer, and the open message as a screen of
  // its own that the back button (page or browser) closes.
  const phone = usePhone();
  const [drawer, setDrawer] = useState(false);

  // The hooks' effects run in the order of the calls below, which is the
  // order of the first requests: the list (as the first render commits),
  // then the folders, the settings and the outbox, the event stream, the
  // open message and its conversation.
  const undo = useUndo(store);
  const mailbox = useFolders(store, undo, folders);

  useEffect(() => {
    call<Settings>('/api/settings').then(
      (x) => {
        store.set({ settings: { ...DEFAULT_SETTINGS, ...x } });
        // The account's language, when it has one, wins over this
        // browser's earlier choice.
        const l = x.language;
        if (l && (LANGS as readonly string[]).includes(l) && l !== getLang()) {
          setLang(l);
          onLanguage(l);
        }
      },
      // Offline the bar says so already.
      (e) => navigator.onLine && setToast({ text: errText(e), error: true }),
    );
    if (typeof Notification !== 'undefined' && Notification.permission === 'default') setNotifyAsk(true);
    const on = () => {
      setOffline(false);
      sendOutbox();
    };
    const off = () => setOffline(true);
    if (navigator.onLine) sendOutbox();
    else showHeld();
    if (read(KEYS.compose) !== null) loadCompose();
    addEventListener('online', on);
    addEventListener('offline', off);
    return () => {
      removeEventListener('online', on);
      removeEventListener('offline', off);
    };
  }, []);

  const listing = useMessageList(store, s, undo, mailbox);
  const reading = useMessage(store, s, undo, listing.setFlag);
  // The first calls have been made (the effects above ran in order): the
  // answers the start page asked for that none of them took are dropped.
  useEffect(() => endEarly(), []);
  const organising = organiseApplies(folders.find((f) => f.path === folder)?.special === 'inbox', !!search);
  const rows = organising ? organiseRows(listing.rows, organise, settings) : listing.rows;
  const header = reading.header;
  // Rows picked for labels on several at once, and the labels menu for them
  // (or for one row, from its context menu).
  const [picked, setPicked] = useState<Set<string>>(() => new Set());
  const pickAnchor = useRef<string | null>(null);
  const [labelsFor, setLabelsFor] = useState<{ keys: string[]; at: LabelsMenuAt } | null>(null);
  useEffect(() => setPicked((p) => keepShown(p, rows, folder)), [rows, folder]);
  const drawerLayer = useBackLayer('drawer', phone && drawer, () => setDrawer(false));
  const messageLayer = useBackLayer('message', phone && !!selected, reading.close);
  useEffect(() => {
    if (!phone) setDrawer(false);
  }, [phone]);

  // The open palette and settings tab stay in the address bar, so a reload
  // comes back to them.
  // The address bar follows the screen as it is committed.
  useLayoutEffect(() => replaceParam('cmd', palette), [palette]);
  useLayoutEffect(() => replaceParam('settings', settingsTab), [settingsTab]);

  // ---- writing ----------------------------------------------------------------

  function loadCompose() {
    return import('./Compose').then((m) => setComposeMod(() => m));
  }
  const compose = (kind: ComposeKind, m?: Message | null) => {
    if (kind !== 'new' && !m) return;
    loadCompose();
    setComposeReq((r) => ({ seq: (r?.seq ?? 0) + 1, kind, message: m ?? undefined, folder: selected?.folder ?? folder }));
  };

  // Messages this mailbox queued while offline go out in order; one the
  // server refuses is held and shown, any other failure leaves the rest.
  function sendOutbox() {
    return flushOnce(() => flushOutbox(browserOutbox, me.mailbox, (m) => post('/api/send', m), errText)).then(
      ({ sent, error }) => {
        if (sent > 0) {
          setToast({ text: t('outboxSent', { n: sent }) });
          listing.refresh();
        }
        if (error) setToast({ text: errText(error), error: true });
        return showHeld();
      },
      () => {},
    );
  }
  function showHeld() {
    return refusedEntries(browserOutbox, me.mailbox).then(setHeld, () => {});
  }
  const dropHeld = (e: OutboxEntry) =>
    e.id === undefined ? Promise.resolve() : browserOutbox.remove(e.id).then(showHeld, () => {});
  const draftHeld = (e: OutboxEntry) => {
    loadCompose();
    setComposeReq((r) => ({ seq: (r?.seq ?? 0) + 1, kind: 'outbox', outgoing: e.message }));
    dropHeld(e);
  };

  // ---- actions ----------------------------------------------------------------

  const acts = listing.actOn(header);

  const step = (d: number) => {
    if (!rows.length) return;
    const idx = header ? rows.findIndex((m) => sameMsg(s, m, header)) : -1;
    const next = rows[Math.min(rows.length - 1, Math.max(0, idx + d))];
    if (next) {
      reading.open(next);
      const el = document.getElementById(rowId(next));
      el?.scrollIntoView({ block: 'nearest' });
      // The focus follows, unless it is elsewhere on purpose.
      const at = document.activeElement;
      if (!at || at === document.body || at.closest('#message-list')) el?.querySelector<HTMLElement>('button.row-main')?.focus();
    }
  };

  const changePane = (p: Pane, v: number) => setSizes((o) => ({ ...o, [p]: setPane(p, v) }));

  const saveSettings = async (x: Settings) => {
    const saved = await call<Settings>('/api/settings', { method: 'PUT', body: x });
    store.set({ settings: { ...DEFAULT_SETTINGS, ...saved } });
  };

  const signOut = async (everywhere: boolean) => {
    undo.commitPending();
    try {
      await post(everywhere ? '/api/logout-all' : '/api/logout');
    } catch {
      // the cookie is gone either way for a plain sign-out
    }
    onSignedOut();
  };

  const doSearch = (e: Event) => {
    e.preventDefault();
    suggestion.close();
    rememberQuery(store.get().searchText);
    listing.submitSearch();
  };

  // Puts a label on a message or takes it off, showing it at once.
  const toggleLabel = (m: MessageHeader, id: string, add: boolean) => {
    const src = m.folder ?? store.get().folder;
    const patch = (on: boolean) =>
      store.set((st) => ({
        list: st.list.map((x) =>
          sameMsg(st, x, m) ? { ...x, labels: on ? [...(x.labels ?? []).filter((l) => l !== id), id] : (x.labels ?? []).filter((l) => l !== id) } : x,
        ),
      }));
    patch(add);
    labels.apply(src, m.uid, id, add).then(
      () => setToast({ text: t(add ? 'labelAdded' : 'labelRemoved', { name: labels.byId.get(id)?.name ?? '' }) }),
      (e) => {
        patch(!add);
        setToast({ text: errText(e), error: true });
      },
    );
  };
  // The rows of some keys (the open message when it is not among the rows).
  const rowsOf = (keys: readonly string[]) => {
    const want = new Set(keys);
    const got = rows.filter((m) => want.has(selKey(m, folder)));
    return got.length || !header || !want.has(selKey(header, folder)) ? got : [header];
  };
  // A label put on the messages (or taken off all of them when every one has it).
  const labelRows = (ms: MessageHeader[], id: string) => {
    const { add, change } = labelChange(ms, id);
    if (!change.length) return;
    const name = labels.byId.get(id)?.name ?? '';
    const patch = (m: MessageHeader, on: boolean) =>
      store.set((st) => ({ list: st.list.map((x) => (sameMsg(st, x, m) ? { ...x, labels: withLabel(x.labels, id, on) } : x)) }));
    labelMany(change, id, add, store.get().folder, labels.apply, patch).then((o) =>
      setToast(
        o.error
          ? { text: t('labelsPartly', { done: o.changed, all: o.all, error: errText(o.error) }), error: true }
          : { text: t(add ? 'labelsAddedTo' : 'labelsRemovedFrom', { name, n: o.changed }) },
      ),
    );
  };
  const pickRow = (m: MessageHeader, shift: boolean) => {
    setPicked((p) => pickRows(p, rows, folder, m, pickAnchor.current, shift));
    pickAnchor.current = selKey(m, folder);
  };
  const openRowMenu = (m: MessageHeader, x: number, y: number) => {
    const key = selKey(m, folder);
    const back = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    setLabelsFor({ keys: picked.has(key) ? [...picked] : [key], at: { x, y, back } });
  };
  // The L key: the picked rows' labels, else the open message's.
  const labelsKey = () => {
    const keys = picked.size ? [...picked] : header ? [selKey(header, folder)] : [];
    if (!keys.length) return;
    const bar = document.querySelector<HTMLElement>('[data-testid=selection-labels]');
    const from = bar ?? document.getElementById(header ? rowId(header) : '') ?? document.getElementById('message-list');
    const r = from?.getBoundingClientRect();
    const back = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    setLabelsFor({ keys, at: { x: r ? r.left : 40, y: r ? r.bottom : 80, back } });
  };
  // The X key: the row with the focus, else the open message, picked or not.
  const pickKey = () => {
    const li = (document.activeElement as HTMLElement | null)?.closest?.('li.row');
    const m = (li && rows.find((x) => rowId(x) === li.id)) || header;
    if (m) pickRow(m, false);
  };
  // Snoozes a message: it leaves the list at once and comes back when due.
  const snoozeMsg = (m: MessageHeader, ms: number) => {
    const st = store.get();
    const src = m.folder ?? st.folder;
    snooze(src, m, ms).then(
      () => {
        store.set((cur) => ({
          list: cur.list.filter((x) => !sameMsg(cur, x, m)),
          total: Math.max(0, cur.total - 1),
          selected: cur.selected && cur.selected.uid === m.uid && cur.selected.folder === src ? null : cur.selected,
        }));
        setToast({ text: t('snoozedUntil', { when: whenText(ms) }) });
        mailbox.load();
      },
      (e) => setToast({ text: errText(e), error: true }),
    );
  };
  const openLabel = (id: string) => {
    undo.commitPending();
    store.set({ labelView: id, search: null, searchText: '', selected: null, page: 0, list: [] });
  };
  const openFolder = (path: string) => {
    if (store.get().labelView) store.set({ labelView: null, list: [] });
    mailbox.open(path);
  };
  const rebuildIndex = () =>
    post('/api/index/rebuild').then(
      () => setToast({ text: t('indexRebuilding') }),
      (e) => setToast({ text: errText(e), error: true }),
    );

  // ---- commands and keys ------------------------------------------------------

  // The open message's own folder: a search or a conversation can show one
  // from another folder.
  const inJunk = folders.find((f) => f.path === (header?.folder ?? folder))?.special === 'junk';
  const commands: Command[] = [
    { id: 'compose', label: t('compose'), hint: 'C', run: () => compose('new') },
    ...(message
      ? [
          { id: 'reply', label: t('reply'), hint: 'R', run: () => compose('reply', message) },
          { id: 'reply-all', label: t('replyAll'), hint: 'A', run: () => compose('replyAll', message) },
          { id: 'forward', label: t('forward'), hint: 'F', run: () => compose('forward', message) },
        ]
      : []),
    { id: 'refresh', label: t('refresh'), hint: 'Shift+R', run: listing.refresh },
    ...(header
      ? [
          { id: 'archive', label: t('archive'), hint: 'E', run: acts.archive },
          { id: 'delete', label: t('delete'), hint: '#', run: acts.remove },
          { id: 'read', label: header.seen ? t('markUnread') : t('markRead'), hint: 'U', run: acts.toggleRead },
          { id: 'star', label: header.flagged ? t('unstar') : t('star'), hint: 'S', run: acts.toggleStar },
          { id: 'spam', label: inJunk ? t('notSpam') : t('spam'), hint: '!', run: () => acts.spam(inJunk) },
          ...((header.folder ?? folder) !== 'Snoozed' ? [{ id: 'snooze', label: t('snooze'), run: () => setSnoozing(header) }] : []),
          ...labels.list.map((l) => {
            const on = (header.labels ?? []).includes(l.id);
            return { id: `label:${l.id}`, label: `${on ? t('labelRemove') : t('labelAs')}: ${l.name}`, run: () => toggleLabel(header, l.id, !on) };
          }),
          ...folders
            .filter((f) => f.path !== (header.folder ?? folder))
            .map((f) => ({ id: `move:${f.path}`, label: `${t('moveTo')} ${folderLabel(f)}`, run: () => acts.move(f.path) })),
        ]
      : []),
    ...folders.map((f) => ({ id: `go:${f.path}`, label: `${t('folders')}: ${folderLabel(f)}`, run: () => mailbox.open(f.path) })),
    { id: 'search', label: t('search'), hint: '/', run: () => searchRef.current?.focus() },
    ...labels.list.map((l) => ({ id: `labelview:${l.id}`, label: `${t('labels')}: ${l.name}`, run: () => openLabel(l.id) })),
    { id: 'manage-labels', label: t('manageLabels'), run: () => setLabelsOpen(true) },
    { id: 'index-rebuild', label: t('indexRebuild'), run: rebuildIndex },
    { id: 'settings', label: t('settings'), hint: ',', run: () => setSettingsTab('general') },
    { id: 'twofa', label: t('twofaSettings'), run: () => setSettingsTab('twofa') },
    { id: 'theme-light', label: `${t('theme')}: ${t('themeLight')}`, run: () => chooseTheme('light') },
    { id: 'theme-dark', label: `${t('theme')}: ${t('themeDark')}`, run: () => chooseTheme('dark') },
    { id: 'theme-system', label: `${t('theme')}: ${t('themeSystem')}`, run: () => chooseTheme('system') },
    { id: 'shortcuts', label: t('shortcuts'), hint: '?', run: () => setHelp(true) },
    { id: 'screener', label: t('openScreener'), hint: 'Shift+L', run: () => openScreenerLane() },
    { id: 'organise', label: t('organiseTitle'), hint: 'Shift+O', run: () => openScreen('organise') },
    { id: 'filters', label: t('filters'), hint: 'Shift+F', run: () => openScreen('filters') },
    { id: 'contacts', label: t('contactsTitle'), hint: 'Shift+C', run: () => openScreen('contacts') },
    { id: 'insights', label: t('insightsTitle'), run: () => openScreen('insights') },
    { id: 'followups', label: t('followupsTitle'), run: () => openScreen('followups') },
    ...(ai.on
      ? [
          ...(message && selected
            ? [
                { id: 'ai-summarize', label: t('aiSummarize'), run: () => startAI('summarize') },
                { id: 'ai-reply', label: t('aiReplyDraft'), run: () => startAI('reply') },
                { id: 'ai-tasks', label: t('aiTasks'), run: () => startAI('tasks') },
              ]
            : []),
          { id: 'ai-ask', label: t('aiAsk'), run: () => openScreen('ask') },
        ]
      : []),
    ...(me.aiEnabled ? [{ id: 'ai-settings', label: `${t('settings')}: ${t('aiTitle')}`, run: () => setSettingsTab('assistant') }] : []),
    { id: 'signout', label: t('signOut'), run: () => signOut(false) },
    { id: 'signout-all', label: t('signOutAll'), run: () => signOut(true) },
  ];

  const current = folders.find((f) => f.path === folder);
  // The screener's new senders, in the inbox.
  function openScreenerLane() {
    const inbox = folders.find((f) => f.special === 'inbox');
    if (inbox && inbox.path !== folder) mailbox.open(inbox.path);
    if (search) listing.clearSearch();
    if (organise.screener?.enabled) organise.setLane('new');
    else openScreen('organise');
  }
  useShortcuts({
    blocked: palette !== null || !!settingsTab || help || !!screen || !!labelsFor || !!aiTask,
    pick: pickKey,
    labels: labelsKey,
    palette: () => setPalette(''),
    step,
    archive: acts.archive,
    remove: acts.remove,
    toggleStar: acts.toggleStar,
    toggleRead: acts.toggleRead,
    spam: () => acts.spam(inJunk),
    search: () => searchRef.current?.focus(),
    compose: () => compose('new'),
    reply: () => (compose('reply', message), !!message),
    replyAll: () => (compose('replyAll', message), !!message),
    forward: () => (compose('forward', message), !!message),
    refresh: listing.refresh,
    help: () => setHelp(true),
    screen: (w) => (w === 'screener' ? openScreenerLane() : w === 'settings' ? setSettingsTab('general') : openScreen(w)),
    escape() {
      if (phone && drawer) {
        drawerLayer.back();
        return true;
      }
      if (selected && phone) messageLayer.back();
      else if (selected && settings.previewPane === 'off') reading.close();
      return !!selected;
    },
  });

  // ---- layout -------------------------------------------------------------------

  const pane = settings.previewPane;
  const readerOnly = (pane === 'off' || phone) && !!selected;
  const labelShown = s.labelView ? labels.byId.get(s.labelView) : undefined;
  const listTitle = search
    ? t('results', { q: search.q })
    : s.labelView
      ? `${t('labels')}: ${labelShown?.name ?? ''}`
      : current
      ? folderLabel(current)
      : folder;
  const gridStyle =
    pane === 'right'
      ? { gridTemplateColumns: `${sizes.sidebar}px 6px ${sizes.list}px 6px minmax(0, 1fr)` }
      : { gridTemplateColumns: `${sizes.sidebar}px 6px minmax(0, 1fr)` };

  return (
    <div class={`app density-${settings.density} pane-${pane}${phone ? ' phone' : ''}${phone && drawer ? ' drawer-open' : ''}${readerOnly ? ' reading' : ''}`}>
      <a class="skip" href="#message-list">
        {t('skipToList')}
      </a>
      <header class="topbar">
        {phone && <DrawerButton open={drawer} onToggle={() => (drawer ? drawerLayer.back() : setDrawer(true))} />}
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
            autoComplete="off"
            aria-autocomplete="list"
            aria-controls={suggestion.open ? SUGGEST_ID : undefined}
            aria-activedescendant={suggestion.open && suggestion.active >= 0 ? suggestOptionId(suggestion.active) : undefined}
            onInput={(e) => listing.typeSearch(e.currentTarget.value)}
            onBlur={suggestion.close}
            onKeyDown={(e) => {
              if (suggestion.onKey(e)) {
                e.preventDefault();
                return;
              }
              if (e.key === 'Escape') {
                listing.clearSearch();
                (e.currentTarget as HTMLInputElement).blur();
              }
            }}
          />
          <SearchSuggestions state={suggestion} />
          <select
            aria-label={t('searchScope')}
            value={scope}
            onChange={(e) => listing.setScope(e.currentTarget.value as SearchScope)}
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
              onClick={listing.clearSearch}
            >
              <Icon name="close" />
            </button>
          )}
        </form>
        <button type="button" class="primary compose-btn" onClick={() => compose('new')} title={`${t('compose')} (C)`} aria-label={t('compose')}>
          <Icon name="pencil" />
          <span>{t('compose')}</span>
        </button>
        <div class="top-actions">
          <button type="button" class="icon-btn" aria-label={t('refresh')} title={t('refresh')} onClick={listing.refresh}>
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
              ref={avatarRef}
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
                onKeyDown={(e) =>
                  menuKeyDown(e, () => {
                    setMenu(false);
                    avatarRef.current?.focus();
                  })
                }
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
      {held.length > 0 && (
        <ul class="outbox-held" aria-label={t('outboxRefused', { subject: '' }).replace(/[:\s]+$/, '')}>
          {held.map((e) => (
            <li key={e.id} role="alert">
              <span>
                <b>{t('outboxRefused', { subject: e.message.subject || t('noSubject') })}</b> {e.failed}
              </span>
              <button type="button" onClick={() => draftHeld(e)}>
                {t('openAsDraft')}
              </button>
              <button type="button" onClick={() => dropHeld(e)}>
                {t('discard')}
              </button>
            </li>
          ))}
        </ul>
      )}
      <main class="panes" style={gridStyle}>
        {phone && drawer && <div class="drawer-scrim" onClick={drawerLayer.back} />}
        <Folders
          folders={folders}
          current={s.labelView ? '' : folder}
          onOpen={(path) => {
            openFolder(path);
            if (phone) drawerLayer.back();
          }}
          onCreate={mailbox.create}
          onRename={mailbox.rename}
          onDelete={mailbox.remove}
        >
          <LabelNav labels={labels.list} current={s.labelView} onOpen={openLabel} onManage={() => setLabelsOpen(true)} />
          <ViewNav current={screen} onOpen={(v) => { openScreen(v); if (phone) drawerLayer.back(); }} />
        </Folders>
        <Splitter pane="sidebar" value={sizes.sidebar} onChange={(v) => changePane('sidebar', v)} />
        <div class={`work${pane === 'bottom' ? ' stacked' : ''}`} style={pane === 'bottom' ? { gridTemplateRows: `minmax(0,1fr) 6px ${sizes.bottom}px` } : undefined}>
          {!readerOnly && (
            <div class="list-wrap">
              {listing.tabs.length > 0 && (
                <CategoryTabs
                  tabs={listing.tabs}
                  selected={category}
                  unread={(c) => s.list.filter((m) => categoryOf(m) === c && !m.seen).length}
                  onSelect={listing.setCategory}
                />
              )}
              {organising && (
                <InboxLanes o={organise} rows={listing.rows} settings={settings} onEdit={() => openScreen('organise')} />
              )}
              {search && s.indexing && indexedSearch(search) && (
                <p class="indexing-note" role="status">
                  {t('stillIndexing')}
                </p>
              )}
              {picked.size > 0 && (
                <SelectionBar
                  count={picked.size}
                  onLabels={(el) => {
                    const r = el.getBoundingClientRect();
                    setLabelsFor({ keys: [...picked], at: { x: r.left, y: r.bottom + 4, back: el } });
                  }}
                  onClear={() => setPicked(new Set())}
                />
              )}
              {!search && !s.labelView && folder === 'Snoozed' ? (
                <SnoozedView
                  messages={rows}
                  onOpen={reading.open}
                  onChanged={listing.refresh}
                  onToast={(text, error) => setToast({ text, error })}
                />
              ) : !search && !s.labelView && folder === 'Scheduled' ? (
                <ScheduledView
                  reloads={s.reloads + s.list.length}
                  onChanged={listing.refresh}
                  onToast={(text, error) => setToast({ text, error })}
                />
              ) : (
              <MessageList
                labels={labels.byId}
                title={listTitle}
                folder={folder}
                messages={rows}
                counts={listing.counts}
                selected={selected?.uid ?? 0}
                selectedFolder={selected?.folder ?? ''}
                groupByDate={settings.groupByDate && settings.density !== 'slim' && sort.field === 'date' && !search}
                showSnippets={settings.showSnippets}
                showFolder={(!!search && search.scope !== 'folder') || !!s.labelView}
                loading={listLoading}
                sort={sort}
                onSort={listing.setSort}
                onOpen={reading.open}
                onStar={(m) => listing.setFlag(m, 'flagged', !m.flagged, true)}
                picked={picked}
                onPick={pickRow}
                onRowMenu={openRowMenu}
                order={
                  search
                    ? {
                        value: order,
                        onChange: listing.setOrder,
                      }
                    : undefined
                }
                paging={
                  (search && search.scope !== 'folder' && !(indexedSearch(search) && !s.indexing)) || s.labelView
                    ? null
                    : {
                        page,
                        pageSize: settings.listPageSize,
                        total,
                        onPage: listing.setPage,
                      }
                }
              />
              )}
            </div>
          )}
          {pane === 'right' && !readerOnly && (
            <Splitter pane="list" value={sizes.list} onChange={(v) => changePane('list', v)} />
          )}
          {pane === 'bottom' && <Splitter pane="bottom" vertical value={sizes.bottom} onChange={(v) => changePane('bottom', v)} />}
          {((pane !== 'off' && !phone) || readerOnly) && (
            <Reader
              folder={selected?.folder ?? folder}
              header={header}
              message={message}
              error={msgError}
              loading={msgLoading}
              folders={folders}
              showBack={pane === 'off' || phone}
              imagesShown={reading.imagesShown}
              thread={thread.length > 1 ? thread : []}
              onOpenThread={reading.openThread}
              receipts={settings.readReceipts}
              onCompose={(kind) => compose(kind, message)}
              onSendReceipt={() => message && selected && reading.sendReceipt(message, selected.folder, false)}
              toolbarExtra={
                header && (
                  <>
                    {(header.folder ?? folder) !== 'Snoozed' && (
                      <button type="button" class="icon-btn" aria-label={t('snooze')} title={t('snooze')} onClick={() => setSnoozing(header)}>
                        <Icon name="clock" />
                      </button>
                    )}
                    <LabelMenu labels={labels.list} applied={header.labels ?? []} onToggle={(id, add) => toggleLabel(header, id, add)} />
                    {ai.on && message && (
                      <span class="ai-actions">
                        <ActionSelect label={t('aiTitle')} onPick={(v) => startAI(v as 'summarize' | 'tasks' | 'reply')}>
                          <option value="summarize">{t('aiSummarize')}</option>
                          <option value="reply">{t('aiReplyDraft')}</option>
                          <option value="tasks">{t('aiTasks')}</option>
                        </ActionSelect>
                      </span>
                    )}
                  </>
                )
              }
              noticeExtra={
                header && (
                  <>
                    <LabelChips ids={header.labels} byId={labels.byId} />
                    {message?.unsubscribe && selected && (
                      <UnsubscribeAction
                        key={`${selected.folder}\u0000${selected.uid}`}
                        folder={selected.folder}
                        uid={selected.uid}
                        info={message.unsubscribe}
                      />
                    )}
                  </>
                )
              }
              actions={{
                ...acts,
                back: phone ? messageLayer.back : reading.close,
                showImages: (always) => reading.showImages(always, saveSettings),
              }}
            />
          )}
        </div>
      </main>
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
              if (toast.undo) undo.commitPending();
              setToast(null);
            }}
          >
            <Icon name="close" />
          </button>
        </div>
      )}
      {composeMod && (
        <composeMod.Composer me={me} settings={settings} request={composeReq} onToast={setToast} onSent={() => mailbox.load()} assistant={ai.on} />
      )}
      {palette !== null && <Palette commands={commands} initial={palette} onClose={() => setPalette(null)} />}
      {settingsTab && (
        <SettingsDialog
          settings={settings}
          initialTab={settingsTab}
          mailbox={me.mailbox}
          onSave={saveSettings}
          onLanguage={onLanguage}
          onClose={() => setSettingsTab(null)}
          assistant={me.aiEnabled}
          onAssistantChanged={ai.reload}
        />
      )}
      {aiMod && aiTask && aiTask.kind !== 'reply' && (
        <aiMod.MessageAnswer
          kind={aiTask.kind}
          folder={aiTask.folder}
          uid={aiTask.uid}
          subject={aiTask.message.subject}
          onClose={() => setAiTask(null)}
        />
      )}
      {aiMod && aiTask && aiTask.kind === 'reply' && (
        <aiMod.ReplyDraft
          folder={aiTask.folder}
          uid={aiTask.uid}
          subject={aiTask.message.subject}
          onClose={() => setAiTask(null)}
          onDraft={(body) => {
            const m = aiTask.message;
            setAiTask(null);
            loadCompose();
            setComposeReq((r) => ({ seq: (r?.seq ?? 0) + 1, kind: 'reply', message: m, folder: aiTask.folder, body }));
            setToast({ text: t('aiReplyFilled') });
          }}
        />
      )}
      {aiMod && screen === 'ask' && ai.on && (
        <aiMod.AskView
          onClose={() => setScreen(null)}
          onOpen={(src) => {
            setScreen(null);
            store.set({ selected: { folder: src.folder, uid: src.uid } });
          }}
        />
      )}
      {screens && screen === 'organise' && (
        <screens.OrganiseEditor o={organise} settings={settings} onSaveSettings={saveSettings} onClose={() => setScreen(null)} />
      )}
      {screens && screen === 'filters' && (
        <screens.FiltersEditor folders={folders} onClose={() => setScreen(null)} onChanged={listing.refresh} />
      )}
      {screens && screen === 'contacts' && (
        <screens.ContactsView
          mailbox={me.mailbox}
          onClose={() => setScreen(null)}
          onWrite={(to) => {
            setScreen(null);
            loadCompose();
            setComposeReq((r) => ({ seq: (r?.seq ?? 0) + 1, kind: 'new', to }));
          }}
        />
      )}
      {screens && screen === 'insights' && <screens.InsightsView onClose={() => setScreen(null)} />}
      {screens && screen === 'followups' && (
        <screens.FollowupsView
          onClose={() => setScreen(null)}
          onOpen={(m) => {
            setScreen(null);
            reading.open(m);
          }}
        />
      )}
      {snoozing && (
        <WhenPicker
          title={t('snooze')}
          action={t('snooze')}
          onClose={() => setSnoozing(null)}
          onPick={(ms) => {
            const m = snoozing;
            setSnoozing(null);
            snoozeMsg(m, ms);
          }}
        />
      )}
      {labelsFor && (
        <LabelsMenu
          labels={labels.list}
          targets={rowsOf(labelsFor.keys)}
          at={labelsFor.at}
          title={labelsFor.keys.length > 1 ? t('selectedCount', { n: labelsFor.keys.length }) : t('labelAs')}
          onPick={(id) => labelRows(rowsOf(labelsFor.keys), id)}
          onClose={() => setLabelsFor(null)}
        />
      )}
      {labelsOpen && (
        <LabelManager
          labels={labels.list}
          onSave={labels.save}
          onClose={() => setLabelsOpen(false)}
        />
      )}
      {help && (
        <Dialog title={t('shortcuts')} onClose={() => setHelp(false)}>
          <dl class="shortcuts">
            {SHORTCUT_HELP.map(([k, d]) => (
              <div key={k}>
                <dt>
                  <kbd>{k}</kbd>
                </dt>
                <dd>{t(d)}</dd>
              </div>
            ))}
          </dl>
          <PaletteOnly commands={commands} />
        </Dialog>
      )}
    </div>
  );
}
