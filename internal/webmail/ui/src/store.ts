// A small subscribable store: one state object, replaced by patches. A patch
// that changes no member tells nobody, as a state hook ignores a value it
// already has.
import { useLayoutEffect, useState } from 'preact/hooks';

export interface Store<S extends object> {
  get(): S;
  // A patch, or a function of the state at that moment giving one.
  set(change: Partial<S> | ((s: S) => Partial<S>)): void;
  // Called after each change; returns the function that stops it.
  subscribe(listener: () => void): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(change) {
      const patch = typeof change === 'function' ? change(state) : change;
      const keys = Object.keys(patch) as (keyof S)[];
      if (keys.every((k) => Object.is(patch[k], state[k]))) return;
      state = { ...state, ...patch };
      for (const l of [...listeners]) l();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

// The state for a component, which renders again after every change. The
// subscription is made as the first render is committed, so that a change
// made by a layout effect of the same commit is not missed.
export function useStore<S extends object>(store: Store<S>): S {
  const [, setTick] = useState(0);
  const state = store.get();
  useLayoutEffect(() => {
    const bump = () => setTick((n) => n + 1);
    const stop = store.subscribe(bump);
    if (store.get() !== state) bump();
    return stop;
  }, [store]);
  return state;
}
