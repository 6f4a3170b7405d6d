// Stand-ins for the keyboard shortcut tests: actions that record their
// calls, and key presses. Not part of the client build.
import { vi } from 'vitest';
import type { KeyEvent, ShortcutActions } from '../hooks/useShortcuts';

// Every action a mock (the reply kinds and escape report that they acted);
// no screen action unless given.
export function actions(over: Partial<ShortcutActions> = {}): ShortcutActions {
  return {
    blocked: false,
    palette: vi.fn(),
    step: vi.fn(),
    archive: vi.fn(),
    remove: vi.fn(),
    toggleStar: vi.fn(),
    toggleRead: vi.fn(),
    spam: vi.fn(),
    search: vi.fn(),
    compose: vi.fn(),
    reply: vi.fn(() => true),
    replyAll: vi.fn(() => true),
    forward: vi.fn(() => true),
    refresh: vi.fn(),
    help: vi.fn(),
    escape: vi.fn(() => true),
    ...over,
  };
}

// A key pressed on an element that is inside what the selector names.
export function press(key: string, opts: { ctrl?: boolean; meta?: boolean; alt?: boolean; inside?: string } = {}) {
  const target = { closest: (sel: string) => (opts.inside && sel.includes(opts.inside) ? {} : null) };
  const e = {
    key,
    ctrlKey: !!opts.ctrl,
    metaKey: !!opts.meta,
    altKey: !!opts.alt,
    target: target as unknown as EventTarget,
    preventDefault: vi.fn(),
  } satisfies KeyEvent;
  return e;
}
