// Undo for the changes the user makes to messages. A removal (archive,
// delete, spam, move) is shown at once and reaches the server only when the
// undo time is over, the next change comes or the page closes; a flag change
// is made at once and undone by the opposite change.
import { useEffect, useMemo } from 'preact/hooks';
import { errorToast, type MailStore, type Toast } from './mailStore';

export const UNDO_MS = 6000;

export interface Deferred {
  // The toast's text.
  text: string;
  // Tells the server; a failure restores and shows the error.
  run(): Promise<unknown>;
  // Puts back what the change took away on screen.
  restore(): void;
  // After the server agreed.
  done(): void;
}

export interface Undo {
  // Carries out the change still waiting for its undo time, if any.
  commitPending(): void;
  // Carries out the one waiting, then waits with this one.
  defer(change: Deferred): void;
  // A toast for a change already made, whose Undo button calls undo.
  offer(text: string, undo: () => void): void;
  // The page is closing (or going into the back/forward cache, from which
  // it may come back with its timers running again).
  pageHide(): void;
}

interface Pending {
  timer: ReturnType<typeof setTimeout>;
  commit(): void;
}

export function createUndo(store: MailStore, ms = UNDO_MS): Undo {
  let pending: Pending | null = null;

  const commitPending = () => {
    const p = pending;
    if (!p) return;
    clearTimeout(p.timer);
    pending = null;
    p.commit();
  };

  return {
    commitPending,
    defer({ text, run, restore, done }) {
      commitPending();
      const p: Pending = {
        timer: setTimeout(() => commitPending(), ms),
        commit: () => {
          store.set((s) => ({ toast: s.toast && s.toast.undo ? null : s.toast }));
          run().then(
            () => done(),
            (e) => {
              restore();
              store.set({ toast: errorToast(e) });
            },
          );
        },
      };
      pending = p;
      store.set({
        toast: {
          text,
          undo: () => {
            if (pending !== p) return;
            clearTimeout(p.timer);
            pending = null;
            restore();
            store.set({ toast: null });
          },
        },
      });
    },
    offer(text, undo) {
      const tst: Toast = {
        text,
        undo: () => {
          store.set((s) => ({ toast: s.toast === tst ? null : s.toast }));
          undo();
        },
      };
      store.set({ toast: tst });
    },
    pageHide: commitPending,
  };
}

export function useUndo(store: MailStore): Undo {
  const undo = useMemo(() => createUndo(store), [store]);
  useEffect(() => {
    const flush = () => undo.pageHide();
    addEventListener('pagehide', flush);
    return () => removeEventListener('pagehide', flush);
  }, [undo]);
  return undo;
}
