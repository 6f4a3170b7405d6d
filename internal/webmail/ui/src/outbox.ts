// The offline outbox: messages whose send failed while the browser had no
// connection wait in the browser database "kestrune-mail" (version 1, object
// store "outbox", auto-incremented key "id") and go out in order once the
// browser is back online.
import type { Outgoing } from './compose';

export const DB_NAME = 'kestrune-mail';
export const DB_VERSION = 1;
export const STORE = 'outbox';

export interface OutboxEntry {
  id?: number;
  message: Outgoing;
  // Unix seconds.
  queued: number;
}

export interface OutboxStore {
  add(e: OutboxEntry): Promise<number>;
  // Every entry in key order, that is, in the order queued.
  all(): Promise<OutboxEntry[]>;
  remove(id: number): Promise<void>;
}

export function entryFor(message: Outgoing, now = Date.now()): OutboxEntry {
  return { message, queued: Math.floor(now / 1000) };
}

// Sends the queued messages oldest first, removing each after it went out;
// the first failure stops the run and leaves it and the later ones queued.
export async function flushOutbox(
  store: OutboxStore,
  send: (m: Outgoing) => Promise<unknown>,
): Promise<{ sent: number; error: unknown }> {
  let sent = 0;
  for (const e of await store.all()) {
    if (e.id === undefined) continue;
    try {
      await send(e.message);
    } catch (error) {
      return { sent, error };
    }
    await store.remove(e.id);
    sent++;
  }
  return { sent, error: null };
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
  add: (e) => withStore('readwrite', (s) => s.add({ message: e.message, queued: e.queued })).then(Number),
  all: () => withStore('readonly', (s) => s.getAll() as IDBRequest<OutboxEntry[]>),
  remove: (id) => withStore('readwrite', (s) => s.delete(id)).then(() => undefined),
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
