// The keyboard shortcuts of the mail screen.
import { useEffect, useRef } from 'preact/hooks';
import type { Key } from '../i18n';

export interface ShortcutActions {
  // A dialog of the screen is open: only the palette key works.
  blocked: boolean;
  palette(): void;
  // The next (1) or previous (-1) message of the list.
  step(d: number): void;
  archive(): void;
  remove(): void;
  toggleStar(): void;
  toggleRead(): void;
  spam(): void;
  search(): void;
  compose(): void;
  // These three do nothing, and say so, when no message is open.
  reply(): boolean;
  replyAll(): boolean;
  forward(): boolean;
  refresh(): void;
  help(): void;
  // True when a message was open.
  escape(): boolean;
  // Opens one of the screens over the mail.
  screen?(which: ScreenKey): void;
  // Picks (or unpicks) the row with the focus; the labels of the picked rows.
  pick?(): void;
  labels?(): void;
}

// The screens with a key of their own.
export type ScreenKey = 'contacts' | 'filters' | 'screener' | 'organise' | 'settings';
export const SCREEN_KEYS: Readonly<Record<string, ScreenKey>> = {
  C: 'contacts',
  F: 'filters',
  L: 'screener',
  O: 'organise',
  ',': 'settings',
};

export type KeyEvent = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'target' | 'preventDefault'> &
  Partial<Pick<KeyboardEvent, 'defaultPrevented'>>;

// The keys shown in the help dialog, with what they do.
export const SHORTCUT_HELP: readonly [string, Key][] = [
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
  ['Shift+R', 'sc_refresh'],
  ['Shift+C', 'sc_contacts'],
  ['Shift+F', 'sc_filters'],
  ['Shift+L', 'sc_screener'],
  ['Shift+O', 'sc_organise'],
  [',', 'sc_settings'],
  ['X', 'sc_select'],
  ['L', 'sc_label'],
];

// Keys typed into a field or a dialog are theirs, and so is a key a control
// handled already (a splitter, tabs or a menu moving with the arrows); a
// handled key does not reach the browser.
export function handleKey(e: KeyEvent, a: ShortcutActions): void {
  if (e.defaultPrevented) return;
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') {
    e.preventDefault();
    a.palette();
    return;
  }
  if (a.blocked) return;
  const el = e.target as HTMLElement | null;
  if (el && typeof el.closest === 'function' && (el.closest('input, textarea, select, [contenteditable]') || el.closest('[role=dialog]')))
    return;
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const handled = (() => {
    switch (e.key) {
      case 'j':
      case 'ArrowDown':
        a.step(1);
        return true;
      case 'k':
      case 'ArrowUp':
        a.step(-1);
        return true;
      case 'e':
        a.archive();
        return true;
      case '#':
      case 'Delete':
        a.remove();
        return true;
      case 's':
        a.toggleStar();
        return true;
      case 'u':
      case 'U':
        a.toggleRead();
        return true;
      case '!':
        a.spam();
        return true;
      case '/':
        a.search();
        return true;
      case 'c':
        a.compose();
        return true;
      case 'r':
        return a.reply();
      case 'a':
        return a.replyAll();
      case 'f':
        return a.forward();
      case 'R':
        a.refresh();
        return true;
      case '?':
        a.help();
        return true;
      case 'Escape':
        return a.escape();
      case 'x':
        if (!a.pick) return false;
        a.pick();
        return true;
      case 'l':
        if (!a.labels) return false;
        a.labels();
        return true;
      default:
        if (a.screen && SCREEN_KEYS[e.key]) {
          a.screen(SCREEN_KEYS[e.key]);
          return true;
        }
        return false;
    }
  })();
  if (handled) e.preventDefault();
}

// The actions of the latest render answer the keys.
export function useShortcuts(actions: ShortcutActions): void {
  const current = useRef(actions);
  current.current = actions;
  useEffect(() => {
    const h = (e: KeyboardEvent) => handleKey(e, current.current);
    addEventListener('keydown', h);
    // Keys pressed while the message frame has the focus.
    const fromFrame = (e: Event) => {
      const k = (e as CustomEvent<KeyboardEvent>).detail;
      if (k) handleKey({ key: k.key, ctrlKey: k.ctrlKey, metaKey: k.metaKey, altKey: k.altKey, target: null, preventDefault: () => k.preventDefault() }, current.current);
    };
    addEventListener('wm-frame-key', fromFrame);
    return () => {
      removeEventListener('keydown', h);
      removeEventListener('wm-frame-key', fromFrame);
    };
  }, []);
}
