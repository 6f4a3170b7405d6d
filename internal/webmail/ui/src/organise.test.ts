import { describe, expect, it } from 'vitest';
import type { MessageHeader } from './api';
import { cleanSplits, decide, laneOf, splitMatches, splitOf, type ScreenerConfig, type Split } from './organise';
import { header } from './testing/fakeServer';

function msg(over: Partial<MessageHeader> = {}): MessageHeader {
  return header(1, {
    from: [{ name: 'Ann Lee', addr: 'Ann@Shop.Example' }],
    to: [{ name: 'Me Myself', addr: 'me@home.test' }],
    subject: '  Your Order  ',
    date: 0,
    messageId: '',
    category: '',
    ...over,
  });
}

const scr = (approved: string[], screened: string[], enabled = true): ScreenerConfig => ({ enabled, approved, screened });

describe('screener lanes', () => {
  it.each<[string, ScreenerConfig | null, Partial<MessageHeader>, string]>([
    ['no configuration', null, {}, 'approved'],
    ['switched off', scr([], ['ann@shop.example'], false), {}, 'approved'],
    ['unknown sender', scr(['bob@x.test'], ['@spam.test']), {}, 'new'],
    ['approved address, any case', scr(['ann@shop.example'], []), {}, 'approved'],
    ['approved domain', scr(['@shop.example'], []), {}, 'approved'],
    ['screened address', scr([], ['ann@shop.example']), {}, 'screened'],
    ['screened domain beats approved address', scr(['ann@shop.example'], ['@shop.example']), {}, 'screened'],
    ['only the first sender counts', scr(['b@y.test'], []), { from: [{ name: '', addr: 'a@x.test' }, { name: '', addr: 'b@y.test' }] }, 'new'],
    ['no sender at all is new', scr(['@'], []), { from: null }, 'new'],
  ])('%s', (_, cfg, over, lane) => {
    expect(laneOf(msg(over), cfg)).toBe(lane);
  });

  it('a decision moves the entry from one list to the other', () => {
    let c = scr(['a@x.test'], ['@shop.example']);
    c = decide(c, ' @Shop.Example ', true);
    expect(c).toEqual(scr(['a@x.test', '@shop.example'], []));
    expect(laneOf(msg(), c)).toBe('approved');
    c = decide(c, 'a@x.test', false);
    expect(c).toEqual(scr(['@shop.example'], ['a@x.test']));
    // Deciding twice keeps one entry.
    expect(decide(c, 'a@x.test', false).screened).toEqual(['a@x.test']);
  });
});

const split = (match: string, ...conds: [string, string, string][]): Split => ({
  id: 'Spl1',
  name: 'S',
  color: '',
  icon: '',
  match,
  conds: conds.map(([field, op, value]) => ({ field, op, value })),
});

describe('split conditions', () => {
  const labels = [{ id: 'Lab1', name: 'Travel' }];
  it.each<[string, [string, string, string], Partial<MessageHeader>, boolean]>([
    ['from: name', ['from', 'contains', 'ANN'], {}, true],
    ['from: address', ['from', 'contains', 'shop.example'], {}, true],
    ['unknown field acts as from', ['sender', 'contains', 'lee'], {}, true],
    ['from: no sender', ['from', 'contains', 'a'], { from: null }, false],
    ['notcontains negates', ['from', 'notcontains', 'ann'], {}, false],
    ['to: recipient name', ['to', 'contains', 'myself'], {}, true],
    ['to: no match', ['to', 'contains', 'boss'], {}, false],
    ['domain of the sender', ['domain', 'contains', 'shop'], {}, true],
    ['domain does not see the local part', ['domain', 'contains', 'ann'], {}, false],
    ['subject contains', ['subject', 'contains', 'order'], {}, true],
    ['subject is, after trimming', ['subject', 'is', 'your order'], {}, true],
    ['subject is needs the whole subject', ['subject', 'is', 'order'], {}, false],
    ['category empty counts as primary', ['category', 'is', 'primary'], {}, true],
    ['category is exact', ['category', 'is', 'promo'], { category: 'promotions' }, false],
    ['category contains', ['category', 'contains', 'promo'], { category: 'promotions' }, true],
    ['label by id', ['label', 'is', 'lab1'], { labels: ['Lab1'] }, true],
    ['label by name', ['label', 'is', 'travel'], { labels: ['Lab1'] }, true],
    ['label missing', ['label', 'is', 'travel'], { labels: [] }, false],
    ['unread', ['unread', 'is', ''], { seen: false }, true],
    ['unread, message seen', ['unread', 'is', ''], {}, false],
    ['not unread', ['unread', 'notcontains', ''], {}, true],
    ['attachment', ['attachment', 'is', ''], { hasAttachments: true }, true],
  ])('%s', (_, cond, over, want) => {
    expect(splitMatches(msg(over), split('all', cond), labels)).toBe(want);
  });

  it.each<[string, string, boolean]>([
    ['any with one true condition', 'any', true],
    ['all with one false condition', 'all', false],
    ['anything but "any" counts as all', 'ANY', false],
  ])('%s', (_, match, want) => {
    expect(splitMatches(msg(), split(match, ['from', 'contains', 'ann'], ['subject', 'contains', 'invoice']))).toBe(want);
  });

  it('a split without conditions matches nothing; the first matching split wins', () => {
    expect(splitMatches(msg(), split('any'))).toBe(false);
    const a = { ...split('all', ['subject', 'contains', 'invoice']), id: 'SplA' };
    const b = { ...split('all', ['domain', 'contains', 'shop']), id: 'SplB' };
    const c = { ...split('all', ['from', 'contains', 'ann']), id: 'SplC' };
    expect(splitOf(msg(), [a, b, c])).toBe('SplB');
    expect(splitOf(msg({ from: [{ name: '', addr: 'x@y.test' }] }), [a, b, c])).toBe('');
  });

  it('the editor drops nameless splits and empty conditions, keeping yes/no ones', () => {
    const out = cleanSplits([
      split('all', ['from', 'contains', ' '], ['unread', 'is', ''], ['to', 'contains', 'me']),
      { ...split('any'), name: '  ' },
    ]);
    expect(out).toHaveLength(1);
    expect(out[0].conds.map((c) => c.field)).toEqual(['unread', 'to']);
  });
});
