import { describe, expect, it } from 'vitest';
import {
  barLengths,
  continuousDays,
  conversationKey,
  durationParts,
  heatLevels,
  niceMax,
  parseUnsubscribed,
  perMonth,
  volumeColumns,
} from './insights';
import { newContact, recipientOf } from './contacts';

describe('chart scales', () => {
  it.each([
    [0, 1],
    [1, 1],
    [3, 5],
    [7, 10],
    [10, 10],
    [11, 20],
    [480, 500],
    [501, 1000],
  ])('niceMax(%d) = %d', (v, top) => expect(niceMax(v)).toBe(top));

  it('stacks sent on received, scaled to the round top, each day in its own slot', () => {
    const { top, cols } = volumeColumns(
      [
        { day: 0, in: 6, out: 2 },
        { day: 86400, in: 0, out: 4 },
        { day: 172800, in: 1, out: 0 },
      ],
      300,
      100,
    );
    expect(top).toBe(10);
    expect(cols.map((c) => [c.inH, c.outH])).toEqual([
      [60, 20],
      [0, 40],
      [10, 0],
    ]);
    // received stands on the base line, sent right on top of it
    expect(cols[0].inY).toBe(40);
    expect(cols[0].outY).toBe(20);
    expect(cols[1].outY).toBe(60);
    expect(cols.map((c) => Math.round(c.x))).toEqual([1, 101, 201]);
    expect(cols.every((c) => c.w > 0 && c.x + c.w <= 300)).toBe(true);
  });

  it('keeps a quiet day visible next to a busy one', () => {
    const { cols } = volumeColumns(
      [
        { day: 0, in: 1000, out: 0 },
        { day: 1, in: 1, out: 0 },
      ],
      100,
      50,
    );
    expect(cols[1].inH).toBeGreaterThanOrEqual(1);
  });

  it('makes the largest bar full width and the others in proportion', () => {
    expect(
      barLengths(
        [
          { label: 'a', count: 8 },
          { label: 'b', count: 2 },
          { label: 'c', count: 0 },
        ],
        200,
      ),
    ).toEqual([200, 50, 0]);
    expect(barLengths([], 200)).toEqual([]);
  });

  it('shades heat-map cells by their share of the busiest one', () => {
    expect(heatLevels([[0, 1, 2, 3, 8]])).toEqual([[0, 1, 1, 2, 4]]);
    expect(heatLevels([[0, 0]])).toEqual([[0, 0]]);
  });
});

describe('durations', () => {
  it.each([
    [0, []],
    [1, [{ unit: 'm', n: 1 }]],
    [59, [{ unit: 'm', n: 59 }]],
    [60, [{ unit: 'h', n: 1 }]],
    [125, [{ unit: 'h', n: 2 }, { unit: 'm', n: 5 }]],
    [1440 + 30, [{ unit: 'd', n: 1 }]],
    [3 * 1440 + 120 + 7, [{ unit: 'd', n: 3 }, { unit: 'h', n: 2 }]],
  ])('%d minutes', (mins, parts) => expect(durationParts(mins)).toEqual(parts));
});

describe('/api/unsubscribed answers', () => {
  const rec = { sender: 'news@shop.example', at: 1700000000, method: 'one-click' };
  it.each([
    ['a bare list', [rec], [rec]],
    ['a list member', { unsubscribed: [rec] }, [rec]],
    ['another list member', { senders: [{ address: rec.sender, at: rec.at }] }, [{ ...rec, method: '' }]],
    ['an empty list as null', { unsubscribed: null }, []],
    ['null', null, []],
  ])('reads %s', (_, body, want) => expect(parseUnsubscribed(body)).toEqual(want));

  it.each([
    ['the start page', '<!doctype html><html></html>'],
    ['an object without a list', { ok: true }],
    ['entries without a time', [{ sender: 'x@y' }]],
    ['entries that are not objects', ['x@y']],
  ])('gives up on %s', (_, body) => expect(parseUnsubscribed(body)).toBeNull());

  it('counts per month over the last months, oldest first', () => {
    const now = new Date(2026, 11, 15).getTime();
    const at = (y: number, m: number, d: number) => ({ sender: 's', at: new Date(y, m, d).getTime() / 1000, method: '' });
    const months = perMonth([at(2026, 11, 1), at(2026, 11, 14), at(2026, 9, 31), at(2025, 11, 31)], now, 3);
    expect(months).toEqual([
      { year: 2026, month: 9, count: 1 },
      { year: 2026, month: 10, count: 0 },
      { year: 2026, month: 11, count: 2 },
    ]);
  });
});

describe('conversation keys', () => {
  it.each([
    [{ references: '<Root@X> <b@x>', messageId: '<m@x>' }, 'root@x'],
    [{ references: '  <<a@x>>  ', messageId: '' }, 'a@x'],
    [{ references: '', messageId: '<Only@Here>' }, 'only@here'],
    [{ references: '', messageId: '' }, ''],
  ])('%o → %s', (m, key) => expect(conversationKey(m)).toBe(key));
});

describe('writing to a contact', () => {
  const c = (display: string, email: string) => ({ ...newContact(), display, emails: email ? [{ label: '', value: email }] : [] });
  it.each([
    [c('Ann Lee', 'ann@x.test'), 'Ann Lee <ann@x.test>'],
    [c('', ' bob@x.test '), 'bob@x.test'],
    [c('Lee, Ann "the boss"', 'ann@x.test'), 'Lee Ann the boss <ann@x.test>'],
  ])('%o → %s', (contact, want) => expect(recipientOf(contact)).toBe(want));
});

describe('the volume time line', () => {
  const at = (y: number, m: number, d: number) => new Date(y, m, d).getTime() / 1000;
  const now = new Date(2026, 2, 30, 15, 0).getTime(); // across the March clock change in many zones

  it('covers the range up to today, days without mail at zero', () => {
    const days = continuousDays(
      [
        { day: at(2026, 2, 26), in: 2, out: 1 },
        { day: at(2026, 2, 29), in: 1, out: 0 },
      ],
      7,
      now,
    );
    expect(days.map((d) => new Date(d.day * 1000).getDate())).toEqual([24, 25, 26, 27, 28, 29, 30]);
    expect(days.map((d) => d.in + d.out)).toEqual([0, 0, 3, 0, 0, 1, 0]);
  });

  it('reaches back to mail older than the range and on to mail after today', () => {
    const days = continuousDays(
      [
        { day: at(2026, 2, 20), in: 1, out: 0 },
        { day: at(2026, 3, 1), in: 0, out: 4 },
      ],
      3,
      now,
    );
    expect(days.length).toBe(13);
    expect(days[0].in).toBe(1);
    expect(days[12].out).toBe(4);
  });
});
