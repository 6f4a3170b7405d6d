// The state of the mail screen, shared by its hooks: the folders, the list
// on show, the open message, the search, the toast and the dialogs.
import { ApiError, DEFAULT_SETTINGS, errText, type Folder, type Message, type MessageHeader, type Settings } from '../api';
import {
  getCategory,
  getSearchScope,
  getSearchSort,
  getSort,
  type Category,
  type SearchScope,
  type SearchSort,
  type Sort,
  type ViewState,
} from '../storage';
import { createStore, type Store } from '../store';
import type { StartParams } from '../urlstate';

export interface Selection {
  folder: string;
  uid: number;
}

export interface Toast {
  text: string;
  undo?: () => void;
  error?: boolean;
}

export interface Search {
  q: string;
  scope: SearchScope;
}

export type SettingsTab = 'general' | 'twofa' | 'assistant';

export interface MailState {
  folders: Folder[];
  settings: Settings;
  // The folder on show and the page of it.
  folder: string;
  page: number;
  // Raised to load the list again when nothing else about it changed.
  reloads: number;
  list: MessageHeader[];
  total: number;
  listLoading: boolean;
  // Messages of the listed conversations kept in other folders.
  aux: MessageHeader[];
  selected: Selection | null;
  message: Message | null;
  // The conversation of the open message.
  thread: MessageHeader[];
  msgError: string;
  msgLoading: boolean;
  // The message whose remote images the user asked to see.
  imagesFor: string;
  // The text in the search box, and the search on show.
  searchText: string;
  search: Search | null;
  scope: SearchScope;
  order: SearchSort;
  sort: Sort;
  category: Category;
  toast: Toast | null;
  // The command palette (its text) and the settings tab, when open.
  palette: string | null;
  settingsTab: SettingsTab | null;
  help: boolean;
  // The list comes from the mail server while the search index is built.
  indexing: boolean;
  // The label whose messages are on show instead of the folder's.
  labelView: string | null;
}

export type MailStore = Store<MailState>;

// The screen as it starts: the last folder and message, the stored choices,
// and the dialogs the address bar names.
export function initialMailState(view: ViewState, params: StartParams): MailState {
  return {
    folders: [],
    settings: DEFAULT_SETTINGS,
    folder: view.folder,
    page: 0,
    reloads: 0,
    list: [],
    total: 0,
    listLoading: true,
    aux: [],
    selected: view.uid ? { folder: view.folder, uid: view.uid } : null,
    message: null,
    thread: [],
    msgError: '',
    msgLoading: false,
    imagesFor: '',
    searchText: '',
    search: null,
    scope: getSearchScope(),
    order: getSearchSort(),
    sort: getSort(),
    category: getCategory(),
    toast: null,
    palette: params.cmd,
    settingsTab:
      params.settings === null ? null : params.settings === 'twofa' || params.settings === 'assistant' ? params.settings : 'general',
    help: false,
    indexing: false,
    labelView: null,
  };
}

export function createMailStore(view: ViewState, params: StartParams): MailStore {
  return createStore(initialMailState(view, params));
}

// The folder a message is in: its own for search results, else the one on show.
export const srcOf = (s: Pick<MailState, 'folder'>, m: MessageHeader) => m.folder ?? s.folder;

export const sameMsg = (s: Pick<MailState, 'folder'>, a: MessageHeader, b: MessageHeader) =>
  a.uid === b.uid && srcOf(s, a) === srcOf(s, b);

export const selectionKey = (sel: Selection | null) => (sel ? `${sel.folder}\u0000${sel.uid}` : '');

export const errorToast = (e: unknown): Toast => ({ text: errText(e), error: true });

// A failure worth a toast: a 401 has already sent the user to sign in.
export const worthToast = (e: unknown) => !(e instanceof ApiError && e.status === 401);
