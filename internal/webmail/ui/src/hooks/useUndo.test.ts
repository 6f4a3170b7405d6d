import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_SETTINGS } from '../api';
import { t } from '../i18n';
import { fail, fakeServer, folder, header, mailStore } from '../testing/fakeServer';
import type { MailState } from './mailStore';
import { createFolders } from './useFolders';
import { createMessageList } from './useMessageList';
import { UNDO_MS, createUndo } from './useUndo';

// INBOX with three messages, the middle one open, the newest unread.
function setup(over: Partial<MailState> = {}) {
  const server = fakeServer({
    'GET /api/folders': () => ({ folders: [folder('INBOX', { special: 'inbox', unread: 1 })] }),
    'POST /api/move': () => ({ ok: true }),
    'POST /api/delete': () => ({ ok: true }),
    'POST /api/flags': () => ({ ok: true }),
  });
  vi.stubGlobal('fetch', server.fetch);
  const store = mailStore({
    folders: [folder('INBOX', { special: 'inbox', unread: 1 }), folder('Archive', { special: 'archive' })],
    list: [header(3, { seen: false }), header(2), header(1)],
    total: 3,
    selected: { folder: 'INBOX', uid: 2 },
    ...over,
  });
  const undo = createUndo(store);
  const folders = createFolders(store, undo);
  const list = createMessageList(store, undo, folders, () => store.get().list);
  const uids = () => store.get().list.map((m) => m.uid);
  const unread = () => store.get().folders.find((f) => f.path === 'INBOX')!.unread;
  return { server, store, undo, folders, list, uids, unread };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('removal with undo', () => {
  it('shows at once and tells the server only when the undo time is over', async () => {
    const { server, store, list, uids } = setup();
    list.actOn(header(2)).archive();
    expect(uids()).toEqual([3, 1]);
    expect(store.get().total).toBe(2);
    // The open message gives way to the one below it.
    expect(store.get().selected).toEqual({ folder: 'INBOX', uid: 1 });
    expect(store.get().toast?.text).toBe(t('moved', { folder: t('folder_archive') }));
    expect(store.get().toast?.undo).toBeTypeOf('function');

    await vi.advanceTimersByTimeAsync(UNDO_MS - 1);
    expect(server.requests).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(server.seen()).toEqual(['POST /api/move', 'GET /api/folders']);
    expect(server.requests[0].body).toEqual({ folder: 'INBOX', dest: 'Archive', uid: 2 });
    expect(store.get().toast).toBeNull();
  });

  it('Undo puts everything back and nothing reaches the server', async () => {
    const { server, store, list, uids, unread } = setup({ selected: { folder: 'INBOX', uid: 3 } });
    list.actOn(header(3, { seen: false })).remove();
    expect(uids()).toEqual([2, 1]);
    expect(unread()).toBe(0);
    expect(store.get().selected).toEqual({ folder: 'INBOX', uid: 2 });

    store.get().toast!.undo!();
    expect(uids()).toEqual([3, 2, 1]);
    expect(store.get().total).toBe(3);
    expect(unread()).toBe(1);
    expect(store.get().selected).toEqual({ folder: 'INBOX', uid: 3 });
    expect(store.get().toast).toBeNull();
    await vi.advanceTimersByTimeAsync(3 * UNDO_MS);
    expect(server.requests).toEqual([]);
  });

  it('closes the open message when the reader is the whole screen', () => {
    const { store, list } = setup({ settings: { ...DEFAULT_SETTINGS, previewPane: 'off' } });
    list.actOn(header(2)).remove();
    expect(store.get().selected).toBeNull();
  });

  it('the next change carries out the waiting one first', async () => {
    const { server, store, list, undo, uids } = setup();
    list.actOn(header(3, { seen: false })).remove();
    const undoFirst = store.get().toast!.undo!;
    list.actOn(header(1)).archive();
    expect(uids()).toEqual([2]);
    // The first one's Undo is too late now.
    undoFirst();
    expect(uids()).toEqual([2]);
    expect(store.get().toast?.text).toBe(t('moved', { folder: t('folder_archive') }));
    await vi.advanceTimersByTimeAsync(0);
    expect(server.seen()).toEqual(['POST /api/delete', 'GET /api/folders']);
    expect(server.requests[0].body).toEqual({ folder: 'INBOX', uid: 3 });

    // Opening another folder (or signing out) does too.
    undo.commitPending();
    await vi.advanceTimersByTimeAsync(0);
    expect(server.seen().slice(2)).toEqual(['POST /api/move', 'GET /api/folders']);
    await vi.advanceTimersByTimeAsync(3 * UNDO_MS);
    expect(server.requests).toHaveLength(4);
  });

  it('a refused change comes back with the server\'s sentence', async () => {
    const { server, store, list, uids, unread } = setup({ selected: { folder: 'INBOX', uid: 3 } });
    server.routes['POST /api/move'] = () => fail(409, 'no such folder');
    list.actOn(header(3, { seen: false })).move('Gone');
    expect(store.get().toast?.text).toBe(t('moved', { folder: 'Gone' }));
    await vi.advanceTimersByTimeAsync(UNDO_MS);
    expect(server.seen()).toEqual(['POST /api/move']);
    expect(uids()).toEqual([3, 2, 1]);
    expect(store.get().total).toBe(3);
    expect(unread()).toBe(1);
    expect(store.get().selected).toEqual({ folder: 'INBOX', uid: 3 });
    expect(store.get().toast).toEqual({ text: 'no such folder', error: true });
  });

  it('the page closing carries out the waiting change, once', async () => {
    const { server, list, undo } = setup();
    list.actOn(header(2)).remove();
    undo.pageHide();
    await vi.advanceTimersByTimeAsync(0);
    expect(server.seen()).toEqual(['POST /api/delete', 'GET /api/folders']);
    // A page back from the back/forward cache runs its timers again.
    await vi.advanceTimersByTimeAsync(3 * UNDO_MS);
    expect(server.seen()).toEqual(['POST /api/delete', 'GET /api/folders']);
  });
});

describe('the undo queue', () => {
  it('a change waits alone: the next one carries out the one before', async () => {
    const { store, undo } = setup();
    const runs: string[] = [];
    const change = (name: string) => ({
      text: name,
      run: async () => runs.push(name),
      restore: () => runs.push(`restore ${name}`),
      done: () => runs.push(`done ${name}`),
    });
    undo.defer(change('a'));
    undo.defer(change('b'));
    await vi.advanceTimersByTimeAsync(0);
    expect(runs).toEqual(['a', 'done a']);
    expect(store.get().toast?.text).toBe('b');
    await vi.advanceTimersByTimeAsync(UNDO_MS);
    expect(runs).toEqual(['a', 'done a', 'b', 'done b']);
  });
});

describe('flag changes with undo', () => {
  it('Undo sets the flag back in the folder where it was set', async () => {
    const { server, store, list, folders } = setup();
    list.actOn(header(1)).toggleStar();
    expect(store.get().list.find((m) => m.uid === 1)?.flagged).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(server.requests.map((r) => r.body)).toEqual([{ folder: 'INBOX', uid: 1, flag: 'flagged', add: true }]);
    expect(store.get().toast?.text).toBe(t('starAdded'));

    folders.open('Archive');
    store.get().toast!.undo!();
    expect(store.get().toast).toBeNull();
    await vi.advanceTimersByTimeAsync(0);
    expect(server.requests[1].body).toEqual({ folder: 'INBOX', uid: 1, flag: 'flagged', add: false });
  });

  it('a refused change is taken back on screen', async () => {
    const { server, store, list, unread } = setup();
    server.routes['POST /api/flags'] = () => fail(502, 'mail server unavailable');
    list.actOn(header(3, { seen: false })).toggleRead();
    expect(store.get().list[0].seen).toBe(true);
    expect(unread()).toBe(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.get().list[0].seen).toBe(false);
    expect(unread()).toBe(1);
    expect(store.get().toast).toEqual({ text: 'mail server unavailable', error: true });
  });
});
