// The folder tree: loading it, opening a folder, the changes the user makes
// to folders, and the window title and new-mail notice that follow the
// inbox's unread count.
import { useEffect, useMemo } from 'preact/hooks';
import { call, post, type Folder } from '../api';
import { folderLabel } from '../components/Folders';
import { t } from '../i18n';
import { APP_TITLE, inboxUnread, newMailCount, windowTitle } from '../mailutil';
import { errorToast, worthToast, type MailStore } from './mailStore';
import type { Undo } from './useUndo';

export interface FolderActions {
  load(): Promise<void>;
  // Shows a folder from its first page, ending any search.
  open(path: string): void;
  // Changes a folder's unread count by d for a change made here.
  bumpUnread(path: string, d: number): void;
  byRole(role: string): Folder | undefined;
  labelOf(path: string): string;
  // Each rejects when the server refused, after a toast saying why.
  create(name: string): Promise<void>;
  rename(oldPath: string, newPath: string): Promise<void>;
  remove(path: string): Promise<void>;
  // The number of new messages to announce for an inbox unread count of n:
  // only a count that came from the server can announce anything.
  newMail(n: number): number;
}

export function createFolders(store: MailStore, undo: Undo): FolderActions {
  // The folder counts last set came from the server, not from a change made here.
  let countsFromServer = false;
  let prevUnread: number | null = null;

  const folders = () => store.get().folders;
  const toastError = (e: unknown) => store.set({ toast: errorToast(e) });

  const load = async () => {
    try {
      const a = await call<{ folders: Folder[] | null }>('/api/folders');
      countsFromServer = true;
      store.set({ folders: a.folders ?? [] });
    } catch (e) {
      if (worthToast(e)) toastError(e);
    }
  };

  const open = (path: string) => {
    undo.commitPending();
    store.set((s) => ({
      folder: path,
      page: 0,
      selected: null,
      search: null,
      searchText: '',
      list: [],
      reloads: s.reloads + 1,
    }));
  };

  return {
    load,
    open,
    bumpUnread: (path, d) =>
      store.set((s) => ({
        folders: s.folders.map((f) => (f.path === path ? { ...f, unread: Math.max(0, f.unread + d) } : f)),
      })),
    byRole: (role) => folders().find((f) => f.special === role),
    labelOf(path) {
      const f = folders().find((x) => x.path === path);
      return f ? folderLabel(f) : path;
    },
    async create(name) {
      try {
        await post('/api/folder', { name });
        store.set({ toast: { text: t('folderCreated', { name }) } });
        await load();
      } catch (e) {
        toastError(e);
        throw e;
      }
    },
    async rename(oldPath, newPath) {
      const delim = folders().find((f) => f.path === oldPath)?.delim ?? '';
      try {
        await post('/api/folder/rename', { oldName: oldPath, newName: newPath });
        store.set({ toast: { text: t('folderRenamed', { name: newPath }) } });
        // The folders below it moved with it.
        const folder = store.get().folder;
        if (folder === oldPath) open(newPath);
        else if (delim && folder.startsWith(oldPath + delim)) open(newPath + folder.slice(oldPath.length));
        await load();
      } catch (e) {
        toastError(e);
        throw e;
      }
    },
    async remove(path) {
      const delim = folders().find((f) => f.path === path)?.delim ?? '';
      try {
        await post('/api/folder/delete', { name: path });
        store.set({ toast: { text: t('folderDeleted', { name: path }) } });
        const folder = store.get().folder;
        if (folder === path || (delim && folder.startsWith(path + delim))) open('INBOX');
        await load();
      } catch (e) {
        toastError(e);
        throw e;
      }
    },
    newMail(n) {
      const grown = countsFromServer ? newMailCount(prevUnread, n) : 0;
      countsFromServer = false;
      prevUnread = n;
      return grown;
    },
  };
}

// A new-mail notice through the service worker where there is one (some
// browsers, Android's among them, refuse notices made by the page itself);
// its click comes back as a message from the worker.
function notify(body: string, folder: string, onClick: () => void): void {
  const options = { body, icon: '/kestrune-icon.svg', tag: 'wm-newmail', data: { folder } };
  const sw = typeof navigator !== 'undefined' ? navigator.serviceWorker : undefined;
  if (sw?.controller) {
    sw.ready.then((reg) => reg.showNotification(APP_TITLE, options)).catch(() => {});
    return;
  }
  try {
    const note = new Notification(APP_TITLE, options);
    note.onclick = () => {
      focus();
      onClick();
      note.close();
    };
  } catch {
    // no notices here
  }
}

export function useFolders(store: MailStore, undo: Undo, folders: Folder[]): FolderActions {
  const actions = useMemo(() => createFolders(store, undo), [store, undo]);

  useEffect(() => {
    actions.load();
  }, [actions]);

  // A click on a notice the worker showed opens its folder.
  useEffect(() => {
    const sw = typeof navigator !== 'undefined' ? navigator.serviceWorker : undefined;
    if (!sw) return;
    const onMessage = (e: MessageEvent) => {
      const d = e.data as { kind?: unknown; folder?: unknown } | null;
      if (d && d.kind === 'open-folder' && typeof d.folder === 'string') actions.open(d.folder);
    };
    sw.addEventListener('message', onMessage);
    return () => sw.removeEventListener('message', onMessage);
  }, [actions]);

  // Window title and new-mail notification.
  useEffect(() => {
    if (!folders.length) return;
    const n = inboxUnread(folders);
    document.title = windowTitle(n);
    // Only mail that the server counted is new: marking a message unread
    // here raises the count too, and announces nothing.
    const grown = actions.newMail(n);
    if (grown > 0 && typeof Notification !== 'undefined' && Notification.permission === 'granted') {
      const inbox = folders.find((f) => f.special === 'inbox');
      notify(t('newMail', { n: grown }), inbox?.path ?? 'INBOX', () => inbox && actions.open(inbox.path));
    }
  }, [folders]);

  return actions;
}
