import { describe, expect, it } from 'vitest';
import type { Folder, MessageHeader } from './api';
import {
  dateGroup,
  inboxUnread,
  newMailCount,
  newMailText,
  sortMessages,
  visibleCategories,
  windowTitle,
} from './mailutil';
import { pickLang } from './i18n';

function msg(uid: number, over: Partial<MessageHeader> = {}): MessageHeader {
  return {
    uid,
    from: [{ name: '', addr: `u${uid}@example.test` }],
    to: null,
    subject: `s${uid}`,
    date: 1700000000 + uid,
    seen: true,
    flagged: false,
    hasAttachments: false,
    snippet: '',
    messageId: '',
    inReplyTo: '',
    references: '',
    labels: null,
    category: 'primary',
    ...over,
  };
}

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
