import { afterEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_SETTINGS, type MessageList } from '../api';
import { fail, fakeServer, header, later, mailStore } from '../testing/fakeServer';
import type { MailState } from './mailStore';
import { createFolders } from './useFolders';
import { createMessageList, streamOutcome, streamRetryDelay } from './useMessageList';
import { createUndo } from './useUndo';

const settle = () => new Promise((r) => setTimeout(r, 0));

function setup(over: Partial<MailState> = {}, routes = {}) {
  const server = fakeServer({
    'GET /api/messages': (r) => ({ messages: [header(Number(r.query.page ?? 0) + 100)], total: 120 }),
    'GET /api/search': () => ({ messages: [header(7)], total: 1 }),
    'GET /api/xsearch': () => ({ messages: [header(8)], total: 1, indexing: false }),
    'GET /api/labelmail': () => ({ messages: [header(9)], total: 1 }),
    'GET /api/folders': () => ({ folders: [] }),
    ...routes,
  });
  vi.stubGlobal('fetch', server.fetch);
  const store = mailStore(over);
  const undo = createUndo(store);
  const list = createMessageList(store, undo, createFolders(store, undo), () => store.get().list);
  return { server, store, list };
}

afterEach(() => vi.unstubAllGlobals());

describe('loading the list', () => {
  const sized = (n: number) => ({ settings: { ...DEFAULT_SETTINGS, listPageSize: n } });
  it.each<[string, Partial<MailState>, string, Record<string, string>]>([
    ['a folder at the server\'s page size', { page: 0 }, '/api/messages', { folder: 'INBOX', page: '0' }],
    ['a later page at a size of its own', { page: 2, folder: 'Work', ...sized(25) }, '/api/messages', { folder: 'Work', page: '2', size: '25' }],
    [
      'a search of the folder, paged',
      { page: 1, search: { q: 'invoice', scope: 'folder' }, ...sized(25) },
      '/api/search',
      { folder: 'INBOX', q: 'invoice', page: '1', size: '25' },
    ],
    [
      'a search of every folder goes to the index, paged and ordered there',
      { page: 3, search: { q: 'invoice', scope: 'all' }, order: 'relevance', ...sized(25) },
      '/api/xsearch',
      { q: 'invoice', sort: 'relevance', page: '3', size: '25' },
    ],
    [
      'a search of one folder with an operator goes to the index',
      { page: 0, search: { q: 'from:bob invoice', scope: 'folder' } },
      '/api/xsearch',
      { q: 'from:bob invoice', sort: 'date', page: '0' },
    ],
    [
      'a label\'s view',
      { page: 0, labelView: 'Lbl0123456789' },
      '/api/labelmail',
      { id: 'Lbl0123456789' },
    ],
  ])('%s', async (_, state, path, query) => {
    const { server, store, list } = setup(state);
    await list.load();
    expect(server.requests.map((r) => [r.path, r.query])).toEqual([[path, query]]);
    expect(store.get().listLoading).toBe(false);
    expect(store.get().list).toHaveLength(1);
  });

  it.each([
    [true, true],
    [false, false],
  ])('an indexed search answered with indexing %s says so in the state', async (indexing, want) => {
    const { store, list } = setup(
      { search: { q: 'x', scope: 'all' } },
      { 'GET /api/xsearch': () => ({ messages: [header(8)], total: 1, indexing }) },
    );
    await list.load();
    expect(store.get().indexing).toBe(want);
  });

  it('submitting an empty box with no search on show keeps the list', async () => {
    const { store, list } = setup({ list: [header(5)], searchText: '  ' });
    list.submitSearch();
    expect(store.get().list.map((m) => m.uid)).toEqual([5]);
    expect(store.get().search).toBeNull();
  });

  it('drops an answer that a later load overtook', async () => {
    const slow = later<MessageList>();
    const { store, list } = setup({}, {
      'GET /api/messages': (r: { query: Record<string, string> }) =>
        r.query.page === '0' ? slow.promise : { messages: [header(2)], total: 60 },
    });
    const first = list.load();
    store.set({ page: 1 });
    await list.load();
    expect(store.get().list.map((m) => m.uid)).toEqual([2]);
    expect(store.get().listLoading).toBe(false);

    store.set({ listLoading: true });
    slow.resolve({ messages: [header(1)], total: 50 });
    await first;
    expect(store.get().list.map((m) => m.uid)).toEqual([2]);
    expect(store.get().total).toBe(60);
    // The overtaken load does not end the loading of the one that overtook it.
    expect(store.get().listLoading).toBe(true);
  });

  it('asks for the rest of each conversation when they are grouped', async () => {
    const { server, store, list } = setup(
      { settings: { ...DEFAULT_SETTINGS, conversations: true } },
      {
        'GET /api/messages': () => ({
          messages: [header(5, { references: '<root@x>' }), header(4, { references: '<root@x>' }), header(3)],
          total: 3,
        }),
        'POST /api/threadaux': () => ({ messages: [header(9, { folder: 'Sent' })] }),
      },
    );
    await list.load();
    await settle();
    expect(server.seen()).toEqual(['GET /api/messages', 'POST /api/threadaux']);
    expect(server.requests[1].body).toEqual({ folder: 'INBOX', roots: ['<root@x>', '<m3@example.test>'] });
    expect(store.get().aux.map((m) => m.uid)).toEqual([9]);

    // Not for search results.
    store.set({ search: { q: 'x', scope: 'folder' } });
    await list.load();
    await settle();
    expect(server.seen().slice(2)).toEqual(['GET /api/search']);
  });

  it.each([
    [502, 'mail server unavailable', { text: 'mail server unavailable', error: true }],
    [401, 'not signed in', null],
  ])('a failure (%i) says why, unless the sign-in screen takes over', async (status, text, toast) => {
    const { store, list } = setup({}, { 'GET /api/messages': () => fail(status, text) });
    await list.load();
    expect(store.get().toast).toEqual(toast);
    expect(store.get().listLoading).toBe(false);
  });
});

describe('paging and searching', () => {
  it('a page closes the open message', () => {
    const { store, list } = setup({ page: 2, selected: { folder: 'INBOX', uid: 4 } });
    list.setPage(3);
    expect(store.get()).toMatchObject({ page: 3, selected: null });
  });

  it('a search starts on its first page with an empty list; an empty one ends it', () => {
    const { store, list } = setup({ page: 2, list: [header(1)], selected: { folder: 'INBOX', uid: 1 } });
    list.typeSearch('  invoice ');
    list.submitSearch();
    expect(store.get()).toMatchObject({ page: 0, list: [], selected: null, search: { q: 'invoice', scope: 'folder' } });
    list.typeSearch('   ');
    list.submitSearch();
    expect(store.get().search).toBeNull();
  });

  it('another scope searches again from the first page, and is kept for the next search', () => {
    const { store, list } = setup({ page: 2 });
    list.setScope('subtree');
    expect(store.get()).toMatchObject({ scope: 'subtree', page: 2, search: null });
    list.typeSearch('invoice');
    list.submitSearch();
    expect(store.get().search).toEqual({ q: 'invoice', scope: 'subtree' });
    store.set({ page: 4 });
    list.setScope('all');
    expect(store.get()).toMatchObject({ page: 0, search: { q: 'invoice', scope: 'all' } });
    list.clearSearch();
    expect(store.get()).toMatchObject({ search: null, searchText: '' });
  });
});

describe('the event stream', () => {
  it.each([
    [401, 'text/plain', 'unauthorized'],
    [404, 'application/json', 'unavailable'],
    [200, 'text/html; charset=utf-8', 'unavailable'],
    [200, 'text/event-stream', 'failed'],
    [502, 'text/plain', 'failed'],
    [503, '', 'failed'],
  ] as const)('an answer %i %s counts as %s', (status, type, want) => {
    expect(streamOutcome(status, type)).toBe(want);
  });

  it('backs off: a server without the stream is asked rarely, failures wait longer each time', () => {
    const series = (o: Parameters<typeof streamRetryDelay>[0]) => [1, 2, 3, 4, 10, 50].map((n) => streamRetryDelay(o, n));
    expect(series('unavailable')).toEqual([60_000, 120_000, 240_000, 480_000, 1_800_000, 1_800_000]);
    expect(series('failed')).toEqual([5000, 10_000, 20_000, 40_000, 300_000, 300_000]);
    expect(streamRetryDelay('ended', 0)).toBe(5000);
  });
});
