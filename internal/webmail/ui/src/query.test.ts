import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { currentWord, rememberQuery, recentQueries, RECENT_MAX, suggest, usesOperators, type SuggestSource } from './query';
import { useStorage, type KV } from './storage';

const src: SuggestSource = {
  recent: ['from:anna budget', 'offsite plans'],
  contacts: ['Anna Berg <anna@example.test>', 'bob@example.test', 'Frank Ocean <frank@example.test>'],
  labels: [
    { id: 'Lbl0000000001', name: 'Big project' },
    { id: 'Lbl0000000002', name: 'Receipts' },
  ],
  folders: ['INBOX', 'Sent', 'Archive'],
};

const texts = (q: string) => suggest(q, src).map((s) => s.text);
const labels = (q: string) => suggest(q, src).map((s) => `${s.kind} ${s.label}`);

describe('the word being typed', () => {
  it.each([
    ['plain', 'hello wor', { start: 6, negated: false, op: null, value: 'wor' }],
    ['operator with value', 'x from:an', { start: 2, negated: false, op: 'from', value: 'an' }],
    ['negated operator', 'x -label:Bi', { start: 2, negated: true, op: 'label', value: 'Bi' }],
    ['open quote keeps spaces', 'label:"Big pr', { start: 0, negated: false, op: 'label', value: 'Big pr' }],
    ['unknown operator is plain', 'foo:bar', { start: 0, negated: false, op: null, value: 'foo:bar' }],
    ['operator name case', 'FROM:x', { start: 0, negated: false, op: 'from', value: 'x' }],
    ['after a space nothing', 'abc ', { start: 4, negated: false, op: null, value: '' }],
  ] as const)('%s', (_, text, want) => {
    expect(currentWord(text)).toMatchObject(want);
  });
});

describe('suggestions', () => {
  it('offers operators by prefix, keeping the words before and a negation', () => {
    expect(texts('budget fr')).toEqual(['budget from:', 'budget from:frank@example.test ']);
    expect(texts('budget -su')).toEqual(['budget -subject:']);
    expect(texts('i')).toEqual(['in:', 'is:']);
  });

  it('offers contacts for address operators, inserting the address', () => {
    expect(labels('from:ann')).toEqual(['recent from:anna budget', 'contact Anna Berg <anna@example.test>']);
    expect(texts('report to:bo')).toEqual(['report to:bob@example.test ']);
  });

  it('offers contacts and labels for a plain word of two letters or more', () => {
    expect(labels('fra')).toEqual(['contact Frank Ocean <frank@example.test>']);
    expect(texts('rec')).toEqual(['label:Receipts ']);
    // One letter: operators only.
    expect(labels('b')).toEqual(['operator before:']);
  });

  it('names a label with a space by its id, and one without by its name', () => {
    expect(labels('label:big')).toEqual(['label label:Big project']);
    expect(texts('label:big')).toEqual(['label:Lbl0000000001 ']);
    expect(texts('label:"Big p')).toEqual(['label:Lbl0000000001 ']);
    expect(texts('label:rec')).toEqual(['label:Receipts ']);
  });

  it('leaves out values that cannot follow an operator', () => {
    expect(texts('in:my')).toEqual([]);
    expect(suggest('in:my', { ...src, folders: ['My Stuff', 'Mystery'] }).map((s) => s.text)).toEqual(['in:Mystery ']);
  });

  it.each([
    ['is:', ['is:unread ', 'is:read ', 'is:starred ', 'is:unstarred ']],
    ['has:a', ['has:attachment ']],
    ['in:ar', ['in:Archive ']],
    ['IN:ar', ['in:Archive ']],
    ['newer_than:', ['newer_than:1d ', 'newer_than:7d ', 'newer_than:1m ', 'newer_than:1y ']],
    ['before:', []],
  ])('values of %s', (q, want) => {
    expect(texts(q)).toEqual(want);
  });

  it('puts recent queries that begin with the text first, and never repeats the text itself', () => {
    expect(labels('')).toEqual(['recent from:anna budget', 'recent offsite plans']);
    expect(labels('of')).toEqual(['recent offsite plans']);
    expect(texts('offsite plans')).toEqual([]);
  });

  it('stops at the limit', () => {
    expect(suggest('', { ...src, recent: Array.from({ length: 20 }, (_, i) => `q${i}`) }, 5)).toHaveLength(5);
  });
});

describe('queries that need the indexed search', () => {
  it.each([
    ['from:anna', true],
    ['budget -from:bob', true],
    ['budget -draft', false],
    ['label:"Big project"', true],
    ['IS:unread', true],
    ['offsite plans', false],
    ['"from: inside quotes"', false],
    ['re: hello', false],
    ['well-known', false],
    ['-', false],
  ])('%s → %s', (q, want) => {
    expect(usesOperators(q)).toBe(want);
  });
});

describe('recent queries', () => {
  const data = new Map<string, string>();
  const kv: KV = {
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
  beforeEach(() => {
    data.clear();
    useStorage(kv);
  });
  afterEach(() => useStorage(null));

  it('keeps the newest first, without repeats or blanks, at most the maximum', () => {
    rememberQuery('a');
    rememberQuery('b');
    rememberQuery(' a ');
    rememberQuery('   ');
    expect(recentQueries()).toEqual(['a', 'b']);
    for (let i = 0; i < 20; i++) rememberQuery(`q${i}`);
    expect(recentQueries()).toHaveLength(RECENT_MAX);
    expect(recentQueries()[0]).toBe('q19');
  });

  it('a garbled entry reads as none', () => {
    data.set('wm-recentsearch', '{not json');
    expect(recentQueries()).toEqual([]);
  });
});
