import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, call, setUnauthorizedHandler } from './api';
import { EARLY_GLOBAL, endEarly, takeEarly, type EarlyAnswers } from './early';
import { createFolders } from './hooks/useFolders';
import { createMessageList } from './hooks/useMessageList';
import { createUndo } from './hooks/useUndo';
import { KEYS, getView, useStorage, type KV } from './storage';
import { MemoryKV } from './testing/memoryKV';
import { fakeServer, folder, header, mailStore } from './testing/fakeServer';


// The start page's inline script that asks ahead, as the browser runs it.
const page = readFileSync(new URL('../index.html', import.meta.url), 'utf8');
const inline = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]).find((s) => s.includes(EARLY_GLOBAL));

function startPage(kv: KV, search: string, fetch: (u: string, init?: RequestInit) => Promise<Response>) {
  const win: Record<string, unknown> = {};
  new Function('window', 'localStorage', 'location', 'fetch', inline!)(win, kv, { search }, fetch);
  return win as { [EARLY_GLOBAL]?: EarlyAnswers };
}

afterEach(() => {
  vi.unstubAllGlobals();
  useStorage(null);
  endEarly();
});

describe('the start page asks ahead', () => {
  it('has the inline script', () => expect(inline).toBeTruthy());

  // stored: the last view in local storage; ahead: whether the list,
  // folders and settings are asked for besides the account.
  it.each<[string, string | null, string, boolean]>([
    ['a browser never signed in here', null, '', false],
    ['the inbox last open', JSON.stringify({ folder: 'INBOX', uid: 0 }), '', true],
    ['a folder with characters to encode', JSON.stringify({ folder: 'Archiv/Ä & B+c', uid: 4 }), '', true],
    ['a view without a folder', JSON.stringify({ uid: 0 }), '?cmd=', true],
    ['a pop-out compose window', JSON.stringify({ folder: 'Work', uid: 0 }), '?popout=1', false],
    ['a garbled view', '{not json', '', false],
  ])('%s', async (_, stored, search, ahead) => {
    const kv = new MemoryKV();
    if (stored !== null) kv.setItem(KEYS.view, stored);
    const early = fakeServer({
      'GET /api/me': () => ({ authenticated: true, mailbox: 'a@example.test' }),
      'GET /api/messages': () => ({ messages: [header(41)], total: 1 }),
      'GET /api/folders': () => ({ folders: [folder('INBOX', { special: 'inbox' })] }),
      'GET /api/settings': () => ({ listPageSize: 50 }),
    });
    const holder = startPage(kv, search, early.fetch);
    expect(early.seen()).toEqual(ahead ? ['GET /api/me', 'GET /api/messages', 'GET /api/folders', 'GET /api/settings'] : ['GET /api/me']);
    vi.stubGlobal(EARLY_GLOBAL, holder[EARLY_GLOBAL]);

    // The app's own first calls, from the same storage: each one the start
    // page made is answered by it, and the server sees only the others.
    useStorage(kv);
    const later = fakeServer({
      'GET /api/me': () => ({ authenticated: false }),
      'GET /api/messages': () => ({ messages: [header(99)], total: 1 }),
      'GET /api/folders': () => ({ folders: [] }),
      'GET /api/settings': () => ({}),
    });
    vi.stubGlobal('fetch', later.fetch);
    expect(await call<{ authenticated: boolean }>('/api/me', { quiet401: true })).toMatchObject({ authenticated: true });
    const store = mailStore({ folder: getView().folder });
    const undo = createUndo(store);
    const folders = createFolders(store, undo);
    const list = createMessageList(store, undo, folders, () => store.get().list);
    await Promise.all([list.load(), folders.load()]);
    const settings = await call<{ listPageSize?: number }>('/api/settings');
    expect(store.get().list.map((m) => m.uid)).toEqual([ahead ? 41 : 99]);
    expect(store.get().folders.length).toBe(ahead ? 1 : 0);
    expect(settings.listPageSize).toBe(ahead ? 50 : undefined);
    expect(later.seen()).toEqual(ahead ? [] : ['GET /api/messages', 'GET /api/folders', 'GET /api/settings']);
    if (ahead) expect(early.requests[1].query).toEqual({ folder: getView().folder, page: '0' });

    // Each answer is taken once: the next calls go to the server.
    await list.load();
    expect(store.get().list.map((m) => m.uid)).toEqual([99]);
  });
});

describe('takeEarly', () => {
  const answers = () => ({ '/api/folders': Promise.resolve({ status: 200, ok: true, contentType: 'application/json', text: '{"folders":[]}' }) });

  it('gives an answer once, and none after endEarly', () => {
    const holder = { [EARLY_GLOBAL]: answers() };
    expect(takeEarly('/api/settings', holder)).toBeUndefined();
    expect(takeEarly('/api/folders', holder)).toBeInstanceOf(Promise);
    expect(takeEarly('/api/folders', holder)).toBeUndefined();
    const next = { [EARLY_GLOBAL]: answers() };
    endEarly(next);
    expect(takeEarly('/api/folders', next)).toBeUndefined();
    expect(takeEarly('toString', {})).toBeUndefined();
  });

  it.each<[string, Parameters<typeof call>[1]]>([
    ['a call with a body', { method: 'POST', body: {} }],
    ['a call that can be aborted', { signal: new AbortController().signal }],
  ])('%s asks the server itself', async (_, opts) => {
    vi.stubGlobal(EARLY_GLOBAL, answers());
    const server = fakeServer({ 'GET /api/folders': () => ({ folders: [] }), 'POST /api/folders': () => ({ ok: true }) });
    vi.stubGlobal('fetch', server.fetch);
    await call('/api/folders', opts);
    expect(server.seen()).toHaveLength(1);
    expect(takeEarly('/api/folders')).toBeInstanceOf(Promise);
  });

  it('a refused account check ahead is a quiet 401, as the call\'s own would be', async () => {
    const signIn = vi.fn();
    setUnauthorizedHandler(signIn);
    vi.stubGlobal(EARLY_GLOBAL, {
      '/api/me': Promise.resolve({ status: 401, ok: false, contentType: 'application/json', text: '{"authenticated":false}' }),
    });
    const server = fakeServer();
    vi.stubGlobal('fetch', server.fetch);
    const err = await call('/api/me', { quiet401: true }).then(
      () => null,
      (e: unknown) => e,
    );
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBe(401);
    expect(signIn).not.toHaveBeenCalled();
    expect(server.seen()).toEqual([]);
    setUnauthorizedHandler(null);
  });

  it('a failed request ahead fails the call as its own would', async () => {
    const failed = Promise.reject(new TypeError('Failed to fetch'));
    failed.catch(() => {});
    vi.stubGlobal(EARLY_GLOBAL, { '/api/folders': failed });
    vi.stubGlobal('fetch', fakeServer().fetch);
    await expect(call('/api/folders')).rejects.toThrow('Request failed');
  });
});
