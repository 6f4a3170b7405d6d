// The open message: loading it and its conversation, marking it read as the
// settings say, its read receipt, and opening and closing messages.
import { useEffect, useMemo } from 'preact/hooks';
import { call, errText, post, type Message, type MessageHeader, type Settings } from '../api';
import { t } from '../i18n';
import { setView } from '../storage';
import { errorToast, selectionKey, srcOf, worthToast, type MailState, type MailStore } from './mailStore';
import type { ListActions } from './useMessageList';
import type { Undo } from './useUndo';

const MARK_READ_MS: Record<Settings['markRead'], number> = { immediate: 0, delay2: 2000, delay5: 5000, never: 0 };

// The list entry of the open message (or its entry in the conversation).
export function headerOf(s: MailState): MessageHeader | null {
  const sel = s.selected;
  if (!sel) return null;
  return (
    s.list.find((m) => m.uid === sel.uid && srcOf(s, m) === sel.folder) ??
    s.thread.find((m) => m.uid === sel.uid && m.folder === sel.folder) ??
    null
  );
}

export interface OpenActions {
  // Loads the message the state has open (nothing for none); an answer for
  // a message left meanwhile is dropped.
  load(s: MailState): void;
  // Loads the conversation of the open message, when conversations are on.
  loadThread(s: MailState): void;
  // Marks the open message read after the delay the settings give; returns
  // the function that cancels it.
  markRead(s: MailState): (() => void) | undefined;
  // Sends the read receipt the open message asks for.
  sendReceipt(m: Message, src: string, quiet: boolean): void;
  open(m: MessageHeader): void;
  // A message of the conversation shown with the open one.
  openThread(m: MessageHeader): void;
  close(): void;
  // Shows the remote images of the open message, and of every message
  // from now on when always.
  showImages(always: boolean, save: (s: Settings) => Promise<void>): void;
}

export function createMessage(store: MailStore, undo: Undo, setFlag: ListActions['setFlag']): OpenActions {
  let seq = 0;
  return {
    load(s) {
      const sel = s.selected;
      if (!sel) {
        store.set({ message: null });
        return;
      }
      // A reload opens the list's folder: a message of another folder
      // (from a search or a conversation) is not reopened there.
      setView({ folder: s.folder, uid: sel.folder === s.folder ? sel.uid : 0 });
      const mine = ++seq;
      store.set({ msgLoading: true, msgError: '', message: null });
      call<Message>('/api/message', {
        query: { folder: sel.folder, uid: sel.uid, images: s.imagesFor === selectionKey(sel) ? 1 : undefined },
      }).then(
        (m) => mine === seq && store.set({ message: m, msgLoading: false }),
        (e) => mine === seq && store.set({ msgError: errText(e), msgLoading: false }),
      );
    },
    loadThread(s) {
      store.set({ thread: [] });
      const sel = s.selected;
      if (!sel || !s.settings.conversations || s.search) return;
      const mine = seq;
      call<{ messages: MessageHeader[] | null }>('/api/thread', { query: { folder: sel.folder, uid: sel.uid } }).then(
        (a) => mine === seq && store.set({ thread: a.messages ?? [] }),
        (e) => mine === seq && worthToast(e) && store.set({ toast: errorToast(e) }),
      );
    },
    markRead(s) {
      const sel = s.selected;
      if (!sel || !s.message) return;
      const h =
        s.list.find((m) => m.uid === sel.uid && srcOf(s, m) === sel.folder) ??
        s.thread.find((m) => m.uid === sel.uid && m.folder === sel.folder);
      if (!h || h.seen || s.settings.markRead === 'never') return;
      const id = setTimeout(() => setFlag(h, 'seen', true, false, s.folder), MARK_READ_MS[s.settings.markRead]);
      return () => clearTimeout(id);
    },
    sendReceipt(m, src, quiet) {
      post('/api/receipt', { folder: src, uid: m.uid }).then(
        () => {
          store.set((cur) => ({
            message: cur.message && cur.message.uid === m.uid ? { ...cur.message, receiptTo: undefined } : cur.message,
          }));
          if (!quiet) store.set({ toast: { text: t('receiptSent') } });
        },
        (e) => store.set({ toast: errorToast(e) }),
      );
    },
    open(m) {
      undo.commitPending();
      store.set((s) => ({ selected: { folder: srcOf(s, m), uid: m.uid } }));
    },
    openThread: (m) => store.set((s) => ({ selected: { folder: srcOf(s, m), uid: m.uid } })),
    close: () => store.set({ selected: null }),
    showImages(always, save) {
      const s = store.get();
      store.set({ imagesFor: selectionKey(s.selected) });
      if (always) save({ ...s.settings, showImages: true }).catch((e) => store.set({ toast: errorToast(e) }));
    },
  };
}

export interface MessageView {
  header: MessageHeader | null;
  imagesShown: boolean;
}

// setFlag: the list's, which shows the change in the list too.
export function useMessage(
  store: MailStore,
  s: MailState,
  undo: Undo,
  setFlag: ListActions['setFlag'],
): OpenActions & MessageView {
  const actions = useMemo(() => createMessage(store, undo, setFlag), [store, undo, setFlag]);
  const selKey = selectionKey(s.selected);

  useEffect(() => actions.load(s), [selKey, s.imagesFor]);

  // The conversation of the open message.
  useEffect(() => actions.loadThread(s), [selKey, s.settings.conversations]);

  // Marking read after opening, as the setting says.
  useEffect(() => actions.markRead(s), [s.message, s.thread]);

  useEffect(() => {
    if (!s.selected) setView({ folder: s.folder, uid: 0 });
  }, [s.folder, s.selected]);

  // A read receipt the settings send on opening.
  useEffect(() => {
    const { message, selected } = s;
    if (message?.receiptTo && selected && s.settings.readReceipts === 'always') actions.sendReceipt(message, selected.folder, true);
  }, [s.message, s.settings.readReceipts]);

  return {
    ...actions,
    header: headerOf(s),
    imagesShown: s.settings.showImages || s.imagesFor === selKey,
  };
}
