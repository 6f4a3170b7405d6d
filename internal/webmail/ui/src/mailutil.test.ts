import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from './i18n';
import type { Folder, MessageHeader } from './api';
import {
  formatSize,
  dateGroup,
  fullDate,
  listDate,
  groupConversations,
  threadKey,
  threadRoot,
  inboxUnread,
  newMailCount,
  newMailText,
  orderResults,
  renamedPath,
  sortMessages,
  visibleCategories,
  windowTitle,
} from './mailutil';
import { pickLang } from './i18n';
import { header } from './testing/fakeServer';

// A list header without a Message-ID (threading falls back on subjects).
const msg = (uid: number, over: Partial<MessageHeader> = {}): MessageHeader => header(uid, { messageId: '', ...over });

describe('window title and new-mail notices', () => {
  const folders = (unread: number): Folder[] => [
    { name: 'Archive', path: 'Archive', special: 'archive', delim: '.', depth: 0, unread: 9, total: 9 },
    { name: 'INBOX', path: 'INBOX', special: 'inbox', delim: '.', depth: 0, unread, total: 20 },
  ];

  it('shows the inbox unread count only when above zero', () => {
    expect(windowTitle(inboxUnread(folders(0)))).toBe('Kestrune Mail');
    expect(windowTitle(inboxUnread(folders(3)))).toBe('(3) Kestrune Mail');
    expect(inboxUnread([])).toBe(0);
  });

  it.each([
    [null, 5, 0],
    [5, 5, 0],
    [5, 4, 0],
    [4, 5, 1],
    [2, 7, 5],
  ])('from %s to %i unread announces %i', (prev, now, want) => {
    expect(newMailCount(prev, now)).toBe(want);
  });

  it('words the notice with a plural above one', () => {
    expect(newMailText(1)).toBe('1 new message');
    expect(newMailText(3)).toBe('3 new messages');
  });
});

describe('dateGroup', () => {
  // Wednesday 15 May 2024, 10:00 local time.
  const now = new Date(2024, 4, 15, 10, 0, 0);
  const at = (...a: [number, number, number, number?]) => new Date(a[0], a[1], a[2], a[3] ?? 12).getTime() / 1000;
  it.each([
    [at(2024, 4, 15, 0), 'today'],
    [at(2024, 4, 14, 23), 'yesterday'],
    [at(2024, 4, 13), 'thisWeek'],
    [at(2024, 4, 12), 'thisMonth'],
    [at(2024, 4, 1), 'thisMonth'],
    [at(2024, 3, 30), 'older'],
  ])('%i falls under %s', (ts, want) => {
    expect(dateGroup(ts, now)).toBe(want);
  });
});

describe('sortMessages', () => {
  const list = [
    msg(1, { subject: 'beta', from: [{ name: 'Zed', addr: 'z@x' }], flagged: true }),
    msg(2, { subject: 'Alpha', from: [{ name: 'amy', addr: 'a@x' }] }),
    msg(3, { subject: 'alpha', from: [{ name: '', addr: 'bob@x' }], flagged: true }),
  ];
  it.each([
    [{ field: 'date', desc: true }, [3, 2, 1]],
    [{ field: 'date', desc: false }, [1, 2, 3]],
    [{ field: 'subject', desc: false }, [3, 2, 1]],
    [{ field: 'from', desc: false }, [2, 3, 1]],
    [{ field: 'star', desc: true }, [3, 1, 2]],
  ] as const)('%j gives %j (ties newest first)', (sort, want) => {
    expect(sortMessages(list, sort).map((m) => m.uid)).toEqual(want);
  });
});

describe('visibleCategories', () => {
  it('shows primary, the selected tab and tabs with messages', () => {
    const list = [msg(1, { category: 'social' }), msg(2, { category: 'weird' })];
    expect(visibleCategories(list, 'primary')).toEqual(['primary', 'social']);
    expect(visibleCategories(list, 'forums')).toEqual(['primary', 'social', 'forums']);
    expect(visibleCategories([], 'primary')).toEqual(['primary']);
  });
});

describe('pickLang', () => {
  it.each([
    ['pl', ['en-US'], 'pl'],
    ['', ['uk-UA', 'en'], 'uk'],
    ['', ['de-DE', 'ru'], 'ru'],
    ['', ['de-DE'], 'en'],
    ['xx', [], 'en'],
  ])('stored %j with browser %j gives %s', (stored, browser, want) => {
    expect(pickLang(stored, browser)).toBe(want);
  });
});

describe('conversations', () => {
  const first = msg(10, { messageId: 'root@x', references: '', date: 100 });
  const reply = msg(11, { messageId: 'r1@x', references: '<root@x>', date: 200, seen: false });
  const reply2 = msg(12, { messageId: 'r2@x', references: '<ROOT@x> <r1@x>', date: 300 });
  const other = msg(13, { messageId: 'solo@x', references: '', date: 250 });
  const bare = msg(14, { messageId: '', references: '', date: 50 });

  it('finds the root of a message', () => {
    expect(threadRoot(first)).toBe('root@x');
    expect(threadRoot(reply2)).toBe('<ROOT@x>');
    expect(threadKey(first)).toBe(threadKey(reply2));
  });

  it('groups by root, newest message first, counting copies elsewhere once', () => {
    const sorted = [reply2, other, reply, first, bare];
    const sent = { ...msg(20, { messageId: 'mine@x', references: '<root@x>' }), folder: 'Sent' };
    const dupe = { ...reply, folder: 'Archive' };
    const convs = groupConversations(sorted, [sent, dupe, { ...sent }]);
    expect(convs.map((c) => c.latest.uid)).toEqual([12, 13, 14]);
    expect(convs[0].messages.map((m) => m.uid)).toEqual([12, 11, 10]);
    expect(convs[0].elsewhere).toBe(1);
    expect(convs[1].messages).toHaveLength(1);
    expect(convs[2].key).toBe('uid::14');
  });
});

describe('renamedPath', () => {
  it.each([
    [{ path: 'Projects', name: 'Projects', delim: '.' }, 'Work', 'Work'],
    [{ path: 'INBOX.Projects.Old', name: 'Old', delim: '.' }, ' Done ', 'INBOX.Projects.Done'],
    [{ path: 'Clients/Acme', name: 'Acme', delim: '/' }, 'Acme Ltd', 'Clients/Acme Ltd'],
    [{ path: 'Flat', name: 'Flat', delim: '' }, 'Other', 'Other'],
  ])('%j renamed to %j is %j', (f, name, want) => {
    expect(renamedPath(f, name)).toBe(want);
  });
});

describe('orderResults', () => {
  const list = [
    msg(1, { subject: 'Lunch', snippet: 'budget review tomorrow', date: 300 }),
    msg(2, { subject: 'Budget review', snippet: 'see the budget', date: 100 }),
    msg(3, { subject: 'Hello', from: [{ name: 'Budget Office', addr: 'bo@example.test' }], date: 200 }),
    msg(4, { subject: 'Nothing here', date: 400 }),
  ];
  const uids = (l: MessageHeader[]) => l.map((m) => m.uid);

  it('orders by date, newest first', () => {
    expect(uids(orderResults(list, 'budget', 'date'))).toEqual([4, 1, 3, 2]);
  });

  it('orders by where and how many words match, then by date', () => {
    expect(uids(orderResults(list, 'budget', 'relevance'))).toEqual([2, 3, 1, 4]);
    expect(uids(orderResults(list, '"review" lunch', 'relevance'))).toEqual([1, 2, 4, 3]);
  });

  it('leaves the input untouched', () => {
    const copy = [...list];
    orderResults(list, 'budget', 'relevance');
    expect(list).toEqual(copy);
  });
});

describe('list and full dates', () => {
  const now = new Date(2025, 10, 20, 15, 30);
  const at = (...a: [number, number, number, number, number]) => new Date(...a).getTime() / 1000;
  it.each([
    ['en', at(2025, 10, 20, 9, 5), new Date(2025, 10, 20, 9, 5).toLocaleTimeString('en', { hour: '2-digit', minute: '2-digit' })],
    ['en', at(2025, 10, 19, 23, 59), new Date(2025, 10, 19, 23, 59).toLocaleDateString('en', { day: 'numeric', month: 'short' })],
    ['pl', at(2024, 0, 3, 8, 0), new Date(2024, 0, 3, 8, 0).toLocaleDateString('pl', { day: 'numeric', month: 'short', year: 'numeric' })],
    ['ru', at(2025, 1, 1, 0, 0), new Date(2025, 1, 1).toLocaleDateString('ru', { day: 'numeric', month: 'short' })],
  ])('%s %i reads as the locale writes it', (locale, secs, want) => {
    expect(listDate(secs, now, locale)).toBe(want);
    expect(listDate(secs, now, locale)).toBe(want);
  });

  it('gives nothing for a missing date and the long form otherwise', () => {
    expect(listDate(0, now, 'en')).toBe('');
    expect(fullDate(0, 'en')).toBe('');
    expect(fullDate(at(2025, 10, 20, 9, 5), 'uk')).toBe(
      new Date(2025, 10, 20, 9, 5).toLocaleString('uk', { dateStyle: 'full', timeStyle: 'short' }),
    );
  });
});

describe('sizes', () => {
  afterEach(() => setLanguage('en'));
  it.each([
    ['en', ['512 B', '1.5 KB', '20 KB', '5.0 MB']],
    ['ru', ['512 Б', '1,5 КБ', '20 КБ', '5,0 МБ']],
    ['uk', ['512 Б', '1,5 КБ', '20 КБ', '5,0 МБ']],
    ['pl', ['512 B', '1,5 KB', '20 KB', '5,0 MB']],
  ] as const)('are in the units and number form of %s', async (lang, want) => {
    await setLanguage(lang);
    expect([512, 1536, 20480, 5 * 1048576].map(formatSize)).toEqual(want);
  });
});
