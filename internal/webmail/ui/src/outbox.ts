// The offline outbox: messages whose send failed while the browser had no
// connection wait in the browser database "kestrune-mail" (version 1, object
// store "outbox", auto-incremented key "id") and go out in order once the
// browser is back online. Each entry belongs to the mailbox that queued it
// and is sent only from a session of that mailbox.
import { ApiError } from './api';
import type { Outgoing } from './compose';

export const DB_NAME = 'kestrune-mail';
export const DB_VERSION = 1;
export const STORE = 'outbox';

export interface OutboxEntry {
  id?: number;
  message: Outgoing;
  // Unix seconds.
  queued: number;
  // The signed-in mailbox that queued it. Entries queued before entries
  // carried it have none and are sent by nobody.
  mailbox?: string;
  // Set when the server refused the message for good: its sentence. Such an
  // entry is not tried again; its owner opens it as a draft or discards it.
  failed?: string;
}

export interface OutboxStore {
  add(e: OutboxEntry): Promise<number>;
  // Every entry in key order, that is, in the order queued.
  all(): Promise<OutboxEntry[]>;
  remove(id: number): Promise<void>;
  // Replaces the entry with the same id.
  put(e: OutboxEntry): Promise<void>;
}

export function entryFor(message: Outgoing, mailbox: string, now = Date.now()): OutboxEntry {
  return { message, queued: Math.floor(now / 1000), mailbox };
}

const sameMailbox = (a: string | undefined, b: string) => !!a && a.toLowerCase() === b.toLowerCase();

// The server's refusal of this very message: trying again would not help.
// Anything else (no connection, the server failing or busy, the session
// gone) is worth another try later.
export function refusedForGood(e: unknown): boolean {
  return e instanceof ApiError && e.status >= 400 && e.status < 500 && ![401, 408, 429].includes(e.status);
}

// Sends the mailbox's queued messages oldest first, removing each after it
// went out. A message the server refuses for good is kept with the server's
// sentence and passed over; any other failure stops the run and leaves it
// and the later ones queued.
export async function flushOutbox(
  store: OutboxStore,
  mailbox: string,
  send: (m: Outgoing) => Promise<unknown>,
  describe: (e: unknown) => string = (e) => String((e as Error)?.message ?? e),
): Promise<{ sent: number; refused: number; error: unknown }> {
  let sent = 0;
  let refused = 0;
  for (const e of await store.all()) {
    if (e.id === undefined || e.failed || !sameMailbox(e.mailbox, mailbox)) continue;
    try {
      await send(e.message);
    } catch (error) {
      if (!refusedForGood(error)) return { sent, refused, error };
      await store.put({ ...e, failed: describe(error) || 'refused' });
      refused++;
      continue;
    }
    await store.remove(e.id);
    sent++;
  }
  return { sent, refused, error: null };
}

// The mailbox's entries the server refused, for it to see.
export async function refusedEntries(store: OutboxStore, mailbox: string): Promise<OutboxEntry[]> {
  return (await store.all()).filter((e) => e.id !== undefined && e.failed && sameMailbox(e.mailbox, mailbox));
}

function req<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((res, rej) => {
    r.onsuccess = () => res(r.result);
    r.onerror = () => rej(r.error);
  });
}

function open(): Promise<IDBDatabase> {
  const r = indexedDB.open(DB_NAME, DB_VERSION);
  r.onupgradeneeded = () => {
    if (!r.result.objectStoreNames.contains(STORE)) r.result.createObjectStore(STORE, { keyPath: 'id', autoIncrement: true });
  };
  return req(r);
}

async function withStore<T>(mode: IDBTransactionMode, f: (s: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await open();
  try {
    const tx = db.transaction(STORE, mode);
    const done = new Promise<void>((res, rej) => {
      tx.oncomplete = () => res();
      tx.onerror = () => rej(tx.error);
      tx.onabort = () => rej(tx.error);
    });
    const result = await req(f(tx.objectStore(STORE)));
    await done;
    return result;
  } finally {
    db.close();
  }
}

export const browserOutbox: OutboxStore = {
  add: (e) =>
    withStore('readwrite', (s) => s.add({ message: e.message, queued: e.queued, mailbox: e.mailbox })).then(Number),
  all: () => withStore('readonly', (s) => s.getAll() as IDBRequest<OutboxEntry[]>),
  remove: (id) => withStore('readwrite', (s) => s.delete(id)).then(() => undefined),
  put: (e) => withStore('readwrite', (s) => s.put(e)).then(() => undefined),
};

// One run at a time across the windows of the application, where the
// browser offers locks; otherwise within this window.
let running: Promise<unknown> | null = null;
export function flushOnce<T>(run: () => Promise<T>): Promise<T> {
  const locks = (globalThis.navigator as Navigator | undefined)?.locks;
  if (locks) return locks.request('kestrune-outbox', run) as Promise<T>;
  const next = (running ?? Promise.resolve()).then(run, run);
  running = next.catch(() => {});
  return next;
}
