// Everything the client keeps in the browser's local storage, under fixed
// keys. Reads never throw: a missing, blocked or garbled entry gives the
// default.

export const KEYS = {
  theme: 'wm-theme',
  lang: 'wm-lang',
  category: 'wm-category',
  searchScope: 'wm-searchscope',
  searchSort: 'wm-searchsort',
  sort: 'wm-sort',
  view: 'wm-view',
  compose: 'wm-compose',
  popoutDraft: 'wm-popout-draft',
  sidebar: 'wm-l-sidebar',
  list: 'wm-l-list',
  bottom: 'wm-l-bottom',
} as const;

export interface KV {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

let backing: KV | null = null;

function store(): KV | null {
  if (backing) return backing;
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// Tests swap the storage; the browser uses localStorage.
export function useStorage(kv: KV | null): void {
  backing = kv;
}

export function read(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function write(key: string, value: string | null): void {
  try {
    const s = store();
    if (!s) return;
    if (value === null) s.removeItem(key);
    else s.setItem(key, value);
  } catch {
    // storage full or blocked: the choice lasts for this page only
  }
}

function readJSON<T>(key: string): unknown {
  const raw = read(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as T;
  } catch {
    return undefined;
  }
}

// ---- theme and language ------------------------------------------------------

export type Theme = 'light' | 'dark' | 'system';

export function getTheme(): Theme {
  const v = read(KEYS.theme);
  return v === 'light' || v === 'dark' ? v : 'system';
}

export function setTheme(t: Theme): void {
  write(KEYS.theme, t);
}

export const LANGS = ['en', 'ru', 'uk', 'pl'] as const;
export type Lang = (typeof LANGS)[number];

// The chosen interface language; empty for automatic.
export function getLang(): Lang | '' {
  const v = read(KEYS.lang);
  return (LANGS as readonly string[]).includes(v ?? '') ? (v as Lang) : '';
}

export function setLang(l: Lang | ''): void {
  write(KEYS.lang, l);
}

// ---- list state ---------------------------------------------------------------

export const CATEGORIES = ['primary', 'social', 'promotions', 'updates', 'forums'] as const;
export type Category = (typeof CATEGORIES)[number];

export function getCategory(): Category {
  const v = read(KEYS.category);
  return (CATEGORIES as readonly string[]).includes(v ?? '') ? (v as Category) : 'primary';
}

export function setCategory(c: Category): void {
  write(KEYS.category, c);
}

// The folder alone, the folder with the folders below it, or every folder.
export const SEARCH_SCOPES = ['folder', 'subtree', 'all'] as const;
export type SearchScope = (typeof SEARCH_SCOPES)[number];
export function getSearchScope(): SearchScope {
  const v = read(KEYS.searchScope);
  return (SEARCH_SCOPES as readonly string[]).includes(v ?? '') ? (v as SearchScope) : 'folder';
}
export function setSearchScope(s: SearchScope): void {
  write(KEYS.searchScope, s);
}

export type SearchSort = 'date' | 'relevance';
export function getSearchSort(): SearchSort {
  return read(KEYS.searchSort) === 'relevance' ? 'relevance' : 'date';
}
export function setSearchSort(s: SearchSort): void {
  write(KEYS.searchSort, s);
}

export type SortField = 'date' | 'from' | 'subject' | 'star';
export interface Sort {
  field: SortField;
  desc: boolean;
}
export const DEFAULT_SORT: Sort = { field: 'date', desc: true };

export function getSort(): Sort {
  const v = readJSON<Sort>(KEYS.sort) as Partial<Sort> | undefined;
  if (!v || typeof v !== 'object') return { ...DEFAULT_SORT };
  const field = ['date', 'from', 'subject', 'star'].includes(v.field as string) ? (v.field as SortField) : 'date';
  return { field, desc: typeof v.desc === 'boolean' ? v.desc : true };
}

export function setSort(s: Sort): void {
  write(KEYS.sort, JSON.stringify(s));
}

// The last folder and the message open in it.
export interface ViewState {
  folder: string;
  uid: number;
}

export function getView(): ViewState {
  const v = readJSON<ViewState>(KEYS.view) as Partial<ViewState> | undefined;
  const folder = v && typeof v.folder === 'string' && v.folder ? v.folder : 'INBOX';
  const uid = v && typeof v.uid === 'number' && Number.isInteger(v.uid) && v.uid > 0 ? v.uid : 0;
  return { folder, uid };
}

export function setView(v: ViewState): void {
  write(KEYS.view, JSON.stringify(v));
}

// ---- pane sizes -----------------------------------------------------------------

export type Pane = 'sidebar' | 'list' | 'bottom';
export const PANE_LIMITS: Record<Pane, { min: number; max: number; def: number }> = {
  sidebar: { min: 170, max: 360, def: 234 },
  list: { min: 280, max: 640, def: 380 },
  bottom: { min: 160, max: 900, def: 320 },
};

export function clampPane(p: Pane, px: number): number {
  const l = PANE_LIMITS[p];
  if (!Number.isFinite(px)) return l.def;
  return Math.min(l.max, Math.max(l.min, Math.round(px)));
}

export function getPane(p: Pane): number {
  const raw = read(KEYS[p]);
  if (raw === null || raw.trim() === '') return PANE_LIMITS[p].def;
  return clampPane(p, Number(raw));
}

export function setPane(p: Pane, px: number): number {
  const v = clampPane(p, px);
  write(KEYS[p], String(v));
  return v;
}
