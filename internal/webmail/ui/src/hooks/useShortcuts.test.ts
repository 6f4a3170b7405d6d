import { describe, expect, it, vi } from 'vitest';
import { actions, press } from '../testing/shortcuts';
import { handleKey, type ShortcutActions } from './useShortcuts';

describe('keyboard shortcuts', () => {
  it.each<[string, keyof ShortcutActions, unknown[]]>([
    ['j', 'step', [1]],
    ['ArrowDown', 'step', [1]],
    ['k', 'step', [-1]],
    ['ArrowUp', 'step', [-1]],
    ['e', 'archive', []],
    ['#', 'remove', []],
    ['Delete', 'remove', []],
    ['s', 'toggleStar', []],
    ['u', 'toggleRead', []],
    ['U', 'toggleRead', []],
    ['!', 'spam', []],
    ['/', 'search', []],
    ['c', 'compose', []],
    ['r', 'reply', []],
    ['a', 'replyAll', []],
    ['f', 'forward', []],
    ['R', 'refresh', []],
    ['?', 'help', []],
    ['Escape', 'escape', []],
  ])('%s: %s', (key, name, args) => {
    const a = actions();
    const e = press(key);
    handleKey(e, a);
    expect(a[name]).toHaveBeenCalledExactlyOnceWith(...args);
    expect(e.preventDefault).toHaveBeenCalled();
  });

  it('other keys are left to the browser', () => {
    const a = actions();
    for (const key of ['x', 'Enter', 'E', 'Tab', ' ']) {
      const e = press(key);
      handleKey(e, a);
      expect(e.preventDefault).not.toHaveBeenCalled();
    }
    expect(Object.values(a).filter((f) => typeof f === 'function' && vi.isMockFunction(f) && f.mock.calls.length)).toEqual([]);
  });

  it('X picks the row with the focus and L opens the labels of the picked rows, where the screen offers them', () => {
    for (const [key, name] of [['x', 'pick'], ['l', 'labels']] as const) {
      const a = actions({ pick: vi.fn(), labels: vi.fn() });
      const e = press(key);
      handleKey(e, a);
      expect(a[name]).toHaveBeenCalledOnce();
      expect(e.preventDefault).toHaveBeenCalled();
      const typed = actions({ pick: vi.fn(), labels: vi.fn() });
      handleKey(press(key, { inside: 'input' }), typed);
      expect(typed[name]).not.toHaveBeenCalled();
    }
  });

  it('a reply key without an open message, or Escape without one, is not taken', () => {
    const a = actions({ reply: vi.fn(() => false), escape: vi.fn(() => false) });
    for (const key of ['r', 'Escape']) {
      const e = press(key);
      handleKey(e, a);
      expect(e.preventDefault).not.toHaveBeenCalled();
    }
    expect(a.reply).toHaveBeenCalledOnce();
  });

  it.each([
    ['in a field', { inside: 'input' }],
    ['in an editor', { inside: '[contenteditable]' }],
    ['in a dialog', { inside: '[role=dialog]' }],
    ['with Ctrl', { ctrl: true }],
    ['with Alt', { alt: true }],
    ['with Cmd', { meta: true }],
  ])('keys typed %s are theirs', (_, opts) => {
    const a = actions();
    const e = press('e', opts);
    handleKey(e, a);
    expect(a.archive).not.toHaveBeenCalled();
    expect(e.preventDefault).not.toHaveBeenCalled();
  });

  it('Ctrl+K (or Cmd+K) opens the palette from anywhere, even over a dialog', () => {
    for (const opts of [{ ctrl: true }, { meta: true, inside: 'input' }]) {
      const a = actions({ blocked: true });
      const e = press('K', opts);
      handleKey(e, a);
      expect(a.palette).toHaveBeenCalledOnce();
      expect(e.preventDefault).toHaveBeenCalled();
    }
  });

  it('no other key works while a dialog of the screen is open', () => {
    const a = actions({ blocked: true });
    handleKey(press('j'), a);
    handleKey(press('?'), a);
    expect(a.step).not.toHaveBeenCalled();
    expect(a.help).not.toHaveBeenCalled();
  });
});

describe('keys that are not the shortcuts\' own', () => {
  it('a key a control handled already (splitter, tabs, menu) moves nothing', () => {
    const a = actions();
    handleKey({ ...press('ArrowDown'), defaultPrevented: true }, a);
    handleKey({ ...press('k', { ctrl: true }), defaultPrevented: true }, a);
    expect(a.step).not.toHaveBeenCalled();
    expect(a.palette).not.toHaveBeenCalled();
  });

  it('keys from the message frame (no target in the page) work as on the page', () => {
    const a = actions();
    const e = { ...press('j'), target: null };
    handleKey(e, a);
    expect(a.step).toHaveBeenCalledExactlyOnceWith(1);
    expect(e.preventDefault).toHaveBeenCalledOnce();
  });
});
