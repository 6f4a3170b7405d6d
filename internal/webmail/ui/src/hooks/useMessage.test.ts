import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_SETTINGS, type Message, type Settings } from '../api';
import { t } from '../i18n';
import { fail, fakeServer, header, later, mailStore } from '../testing/fakeServer';
import type { MailState } from './mailStore';
import { createMessage, headerOf } from './useMessage';
import { createUndo } from './useUndo';
import { getView, useStorage } from '../storage';

function body(uid: number, over: Partial<Message> = {}): Message {
  return { uid, from: null, to: null, cc: null, replyTo: null, subject: `s${uid}`, date: 0, attachments: null, messageId: '', references: '', isHTML: false, text: 'hi', ...over };
}

function setup(over: Partial<MailState> = {}, routes = {}) {
  const server = fakeServer({
    'GET /api/message': (r) => body(Number(r.query.uid)),
    'GET /api/thread': () => ({ messages: [header(1), header(2, { folder: 'Sent' })] }),
    'POST /api/receipt': () => ({ ok: true }),
    ...routes,
  });
  vi.stubGlobal('fetch', server.fetch);
  const store = mailStore(over);
  const setFlag = vi.fn(async () => {});
  const msg = createMessage(store, createUndo(store), setFlag);
  return { server, store, msg, setFlag };
}

const settings = (s: Partial<Settings>) => ({ settings: { ...DEFAULT_SETTINGS, ...s } });

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the open message', () => {
  it.each([
    ['of the list folder is reopened after a reload', 'INBOX', { folder: 'INBOX', uid: 7 }],
    ['of another folder (search, conversation) is not', 'Sent', { folder: 'INBOX', uid: 0 }],
  ])('a message %s', (_, folder, want) => {
    const m = new Map<string, string>();
    useStorage({ getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v), removeItem: (k) => void m.delete(k) });
    try {
      const { store, msg } = setup({ folder: 'INBOX', selected: { folder, uid: 7 } });
      msg.load(store.get());
      expect(getView()).toEqual(want);
    } finally {
      useStorage(null);
    }
  });

  it('an answer for a message left meanwhile is dropped', async () => {
    const slow = later<Message>();
    const { store, msg } = setup({}, { 'GET /api/message': (r: { query: Record<string, string> }) => (r.query.uid === '1' ? slow.promise : body(2)) });
    store.set({ selected: { folder: 'INBOX', uid: 1 } });
    msg.load(store.get());
    expect(store.get()).toMatchObject({ msgLoading: true, message: null });
    store.set({ selected: { folder: 'INBOX', uid: 2 } });
    msg.load(store.get());
    await vi.advanceTimersByTimeAsync(0);
    expect(store.get().message?.uid).toBe(2);
    slow.resolve(body(1));
    await vi.advanceTimersByTimeAsync(0);
    expect(store.get()).toMatchObject({ msgLoading: false, message: { uid: 2 } });
  });

  it('asks for remote images only for the message they were shown for', async () => {
    const { server, store, msg } = setup({ selected: { folder: 'INBOX', uid: 4 } });
    msg.showImages(false, vi.fn());
    msg.load(store.get());
    store.set({ selected: { folder: 'INBOX', uid: 5 } });
    msg.load(store.get());
    expect(server.requests.map((r) => r.query)).toEqual([
      { folder: 'INBOX', uid: '4', images: '1' },
      { folder: 'INBOX', uid: '5' },
    ]);
  });

  it.each([
    [502, 'IMAP server unavailable', { text: 'IMAP server unavailable', error: true }],
    [401, 'signed out', null],
  ])('a conversation that fails to load (%i) is said, unless the session ended', async (status, error, toast) => {
    const { store, msg } = setup({ selected: { folder: 'INBOX', uid: 1 }, ...settings({ conversations: true }) }, {
      'GET /api/thread': () => fail(status, error),
    });
    msg.loadThread(store.get());
    await vi.advanceTimersByTimeAsync(0);
    expect(store.get().toast).toEqual(toast);
    expect(store.get().thread).toEqual([]);
  });

  it('loads the conversation only when conversations are on and not searching', async () => {
    const { server, store, msg } = setup({ selected: { folder: 'INBOX', uid: 1 } });
    msg.loadThread(store.get());
    store.set({ ...settings({ conversations: true }), search: { q: 'x', scope: 'folder' } });
    msg.loadThread(store.get());
    expect(server.requests).toEqual([]);
    store.set({ search: null });
    msg.loadThread(store.get());
    await vi.advanceTimersByTimeAsync(0);
    expect(server.seen()).toEqual(['GET /api/thread']);
    expect(store.get().thread.map((m) => m.uid)).toEqual([1, 2]);
    // The open message's entry may come from its conversation.
    store.set({ selected: { folder: 'Sent', uid: 2 } });
    expect(headerOf(store.get())?.folder).toBe('Sent');
  });
});

describe('marking read on opening', () => {
  it.each<[Settings['markRead'], boolean, number | null]>([
    ['immediate', false, 0],
    ['delay2', false, 2000],
    ['delay5', false, 5000],
    ['never', false, null],
    ['immediate', true, null],
  ])('%s, already read %s: after %s ms', async (markRead, seen, after) => {
    const { store, msg, setFlag } = setup({
      ...settings({ markRead }),
      list: [header(1, { seen })],
      selected: { folder: 'INBOX', uid: 1 },
      message: body(1),
    });
    msg.markRead(store.get());
    if (after === null) {
      await vi.advanceTimersByTimeAsync(10000);
      expect(setFlag).not.toHaveBeenCalled();
      return;
    }
    if (after > 0) {
      await vi.advanceTimersByTimeAsync(after - 1);
      expect(setFlag).not.toHaveBeenCalled();
    }
    await vi.advanceTimersByTimeAsync(1);
    expect(setFlag).toHaveBeenCalledExactlyOnceWith(header(1, { seen }), 'seen', true, false, 'INBOX');
  });

  it('leaving the message before the delay keeps it unread', async () => {
    const { store, msg, setFlag } = setup({
      ...settings({ markRead: 'delay2' }),
      list: [header(1, { seen: false })],
      selected: { folder: 'INBOX', uid: 1 },
      message: body(1),
    });
    const cancel = msg.markRead(store.get());
    await vi.advanceTimersByTimeAsync(1000);
    cancel?.();
    await vi.advanceTimersByTimeAsync(5000);
    expect(setFlag).not.toHaveBeenCalled();
  });
});

describe('read receipts', () => {
  it.each([
    ['asked for by the user', false, { text: t('receiptSent') }],
    ['sent by the settings', true, null],
  ])('a receipt %s is no longer offered', async (_, quiet, toast) => {
    const { server, store, msg } = setup({ message: body(3, { receiptTo: 'a@example.test' }) });
    msg.sendReceipt(store.get().message!, 'INBOX', quiet);
    await vi.advanceTimersByTimeAsync(0);
    expect(server.requests.map((r) => r.body)).toEqual([{ folder: 'INBOX', uid: 3 }]);
    expect(store.get().message?.receiptTo).toBeUndefined();
    expect(store.get().toast).toEqual(toast);
  });
});
