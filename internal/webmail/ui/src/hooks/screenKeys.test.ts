import { describe, expect, it, vi } from 'vitest';
import { actions, press } from '../testing/shortcuts';
import { handleKey, SHORTCUT_HELP } from './useShortcuts';

const base = () => actions({ screen: vi.fn() });

describe('keys of the screens over the mail', () => {
  it.each([
    ['C', 'contacts'],
    ['F', 'filters'],
    ['L', 'screener'],
    ['O', 'organise'],
    [',', 'settings'],
  ])('%s opens %s', (key, which) => {
    const a = base();
    const e = press(key);
    handleKey(e, a);
    expect(a.screen).toHaveBeenCalledExactlyOnceWith(which);
    expect(e.preventDefault).toHaveBeenCalled();
    // Lower case keeps its own meaning (or none).
    expect(a.screen).toHaveBeenCalledTimes(1);
  });

  it('are not taken in a field, with a dialog open, or without the screens', () => {
    for (const [a, e] of [
      [base(), press('C', { inside: 'input' })],
      [{ ...base(), blocked: true }, press('C')],
      [{ ...base(), screen: undefined }, press('C')],
    ] as const) {
      handleKey(e, a);
      expect(e.preventDefault).not.toHaveBeenCalled();
      expect(a.compose).not.toHaveBeenCalled();
    }
  });

  it('the map names every key once', () => {
    const keys = SHORTCUT_HELP.map(([k]) => k);
    expect(new Set(keys).size).toBe(keys.length);
    for (const k of ['Shift+C', 'Shift+F', 'Shift+L', 'Shift+O', ',', 'Shift+R']) expect(keys).toContain(k);
  });
});
