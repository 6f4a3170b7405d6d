import { describe, expect, it, vi } from 'vitest';
import { createStore } from './store';

describe('store', () => {
  it('applies patches and tells each listener once per change', () => {
    const s = createStore({ a: 1, b: [1] as number[] });
    const heard = vi.fn();
    s.subscribe(heard);
    s.set({ a: 2 });
    s.set((cur) => ({ b: [...cur.b, cur.a] }));
    expect(s.get()).toEqual({ a: 2, b: [1, 2] });
    expect(heard).toHaveBeenCalledTimes(2);
  });

  it('a patch that changes nothing tells nobody and keeps the state object', () => {
    const b = [1];
    const s = createStore({ a: 1, b });
    const before = s.get();
    const heard = vi.fn();
    s.subscribe(heard);
    s.set({ a: 1, b });
    s.set({});
    expect(heard).not.toHaveBeenCalled();
    expect(s.get()).toBe(before);
    // A new array with the same members is a change, as for a state hook.
    s.set({ b: [1] });
    expect(heard).toHaveBeenCalledOnce();
  });

  it('a function patch sees the changes made before it', () => {
    const s = createStore({ n: 0 });
    s.set((c) => ({ n: c.n + 1 }));
    s.set((c) => ({ n: c.n + 1 }));
    expect(s.get().n).toBe(2);
  });

  it('a listener that stopped hears nothing more; one added during a change waits for the next', () => {
    const s = createStore({ n: 0 });
    const late = vi.fn();
    const first = vi.fn(() => {
      s.subscribe(late);
    });
    const stop = s.subscribe(first);
    s.set({ n: 1 });
    expect(late).not.toHaveBeenCalled();
    stop();
    s.set({ n: 2 });
    expect(first).toHaveBeenCalledOnce();
    expect(late).toHaveBeenCalledOnce();
  });
});
