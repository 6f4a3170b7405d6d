import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  KEYS,
  clampPane,
  getCategory,
  getLang,
  getPane,
  getSearchScope,
  getSearchSort,
  getSort,
  getTheme,
  getView,
  setPane,
  setSort,
  setView,
  useStorage,
} from './storage';
import { MemoryKV } from './testing/memoryKV';


let kv: MemoryKV;
beforeEach(() => {
  kv = new MemoryKV();
  useStorage(kv);
});
afterEach(() => useStorage(null));

describe('storage keys', () => {
  it('uses the fixed key names', () => {
    expect(KEYS).toEqual({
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
    });
  });

  it.each([
    ['wm-theme', null, () => getTheme(), 'system'],
    ['wm-theme', 'dark', () => getTheme(), 'dark'],
    ['wm-theme', 'Dark', () => getTheme(), 'system'],
    ['wm-lang', null, () => getLang(), ''],
    ['wm-lang', 'uk', () => getLang(), 'uk'],
    ['wm-lang', 'de', () => getLang(), ''],
    ['wm-category', null, () => getCategory(), 'primary'],
    ['wm-category', 'forums', () => getCategory(), 'forums'],
    ['wm-category', 'spam', () => getCategory(), 'primary'],
    ['wm-searchscope', null, () => getSearchScope(), 'folder'],
    ['wm-searchscope', 'all', () => getSearchScope(), 'all'],
    ['wm-searchscope', 'subtree', () => getSearchScope(), 'subtree'],
    ['wm-searchscope', 'ALL', () => getSearchScope(), 'folder'],
    ['wm-searchsort', 'relevance', () => getSearchSort(), 'relevance'],
    ['wm-searchsort', 'subject', () => getSearchSort(), 'date'],
    ['wm-searchsort', null, () => getSearchSort(), 'date'],
  ])('%s = %j reads as the right value', (key, value, read, want) => {
    if (value !== null) kv.setItem(key, value);
    expect(read()).toBe(want);
  });

  it('sort is JSON with date descending by default and survives garbage', () => {
    expect(getSort()).toEqual({ field: 'date', desc: true });
    setSort({ field: 'subject', desc: false });
    expect(kv.getItem('wm-sort')).toBe('{"field":"subject","desc":false}');
    expect(getSort()).toEqual({ field: 'subject', desc: false });
    kv.setItem('wm-sort', '{not json');
    expect(getSort()).toEqual({ field: 'date', desc: true });
    kv.setItem('wm-sort', '{"field":"size","desc":"yes"}');
    expect(getSort()).toEqual({ field: 'date', desc: true });
  });

  it('view keeps the last folder and message', () => {
    expect(getView()).toEqual({ folder: 'INBOX', uid: 0 });
    setView({ folder: 'Archive/2024', uid: 42 });
    expect(JSON.parse(kv.getItem('wm-view')!)).toEqual({ folder: 'Archive/2024', uid: 42 });
    expect(getView()).toEqual({ folder: 'Archive/2024', uid: 42 });
    kv.setItem('wm-view', '{"folder":"","uid":-3}');
    expect(getView()).toEqual({ folder: 'INBOX', uid: 0 });
  });
});

describe('pane sizes', () => {
  it.each([
    ['sidebar', 234, 170, 360],
    ['list', 380, 280, 640],
    ['bottom', 320, 160, 900],
  ] as const)('%s defaults to %i and clamps to %i..%i', (pane, def, min, max) => {
    expect(getPane(pane)).toBe(def);
    expect(clampPane(pane, min - 1)).toBe(min);
    expect(clampPane(pane, max + 1)).toBe(max);
    expect(clampPane(pane, NaN)).toBe(def);
    expect(setPane(pane, 100000)).toBe(max);
    expect(kv.getItem(`wm-l-${pane}`)).toBe(String(max));
    kv.setItem(`wm-l-${pane}`, '12');
    expect(getPane(pane)).toBe(min);
    kv.setItem(`wm-l-${pane}`, 'wide');
    expect(getPane(pane)).toBe(def);
  });
});

describe('blocked storage', () => {
  it('reads defaults and ignores writes', () => {
    useStorage({
      getItem() {
        throw new Error('denied');
      },
      setItem() {
        throw new Error('denied');
      },
      removeItem() {
        throw new Error('denied');
      },
    });
    expect(getTheme()).toBe('system');
    expect(() => setSort({ field: 'from', desc: true })).not.toThrow();
    expect(getSort()).toEqual({ field: 'date', desc: true });
  });
});
