// Rows picked in the message list and labels put on or taken off all of
// them at once.
import type { MessageHeader } from './api';

type Row = Pick<MessageHeader, 'uid' | 'folder'>;

// A row's key: its own folder (search results name one) and UID.
export function selKey(m: Row, folder: string): string {
  return `${m.folder ?? folder}\u0000${m.uid}`;
}

// The picked rows after a click on one: a plain click adds or removes it; a
// click with Shift picks every row from the one clicked last to this one.
export function pickRows(
  picked: ReadonlySet<string>,
  rows: readonly Row[],
  folder: string,
  clicked: Row,
  anchor: string | null,
  shift: boolean,
): Set<string> {
  const key = selKey(clicked, folder);
  const next = new Set(picked);
  const keys = rows.map((m) => selKey(m, folder));
  const from = anchor === null ? -1 : keys.indexOf(anchor);
  const to = keys.indexOf(key);
  if (shift && from >= 0 && to >= 0) {
    const [lo, hi] = from <= to ? [from, to] : [to, from];
    for (let i = lo; i <= hi; i++) next.add(keys[i]);
    return next;
  }
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}

// The picked keys still on screen (a refresh or a move can take rows away).
export function keepShown(picked: ReadonlySet<string>, rows: readonly Row[], folder: string): Set<string> {
  const shown = new Set(rows.map((m) => selKey(m, folder)));
  const next = new Set([...picked].filter((k) => shown.has(k)));
  return next.size === picked.size ? (picked as Set<string>) : next;
}

export type LabelCover = 'all' | 'some' | 'none';

// Whether a label is on all, some or none of the messages.
export function labelCover(ms: readonly Pick<MessageHeader, 'labels'>[], id: string): LabelCover {
  const on = ms.filter((m) => (m.labels ?? []).includes(id)).length;
  return on === 0 ? 'none' : on === ms.length ? 'all' : 'some';
}

// What a pick of the label does: a label on all of them comes off, any other
// goes on the ones without it.
export function labelChange<T extends Pick<MessageHeader, 'labels'>>(ms: readonly T[], id: string): { add: boolean; change: T[] } {
  const add = labelCover(ms, id) !== 'all';
  return { add, change: ms.filter((m) => (m.labels ?? []).includes(id) !== add) };
}

export interface LabelOutcome {
  changed: number;
  all: number;
  error: unknown;
}

// Puts the label on (or takes it off) each message, one request after the
// other; every row shows the change at once (patch) and gets it back when its
// request fails. The first failure is kept for the user.
export async function labelMany<T extends MessageHeader>(
  ms: readonly T[],
  id: string,
  add: boolean,
  folder: string,
  apply: (folder: string, uid: number, id: string, add: boolean) => Promise<void>,
  patch: (m: T, on: boolean) => void,
): Promise<LabelOutcome> {
  for (const m of ms) patch(m, add);
  let changed = 0;
  let error: unknown = null;
  for (const m of ms) {
    try {
      await apply(m.folder ?? folder, m.uid, id, add);
      changed++;
    } catch (e) {
      patch(m, !add);
      error ??= e;
    }
  }
  return { changed, all: ms.length, error };
}

// The message's labels with one put on or taken off (kept in place).
export function withLabel(labels: readonly string[] | null, id: string, on: boolean): string[] {
  const rest = (labels ?? []).filter((l) => l !== id);
  return on ? [...rest, id] : rest;
}
