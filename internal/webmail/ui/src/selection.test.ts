import { describe, expect, it } from 'vitest';
import { header } from './testing/fakeServer';
import { keepShown, labelChange, labelCover, labelMany, pickRows, selKey, withLabel } from './selection';

const rows = [header(5), header(4), header(3), header(2), header(1)];
const k = (uid: number, folder = 'INBOX') => `${folder}\u0000${uid}`;

describe('picking rows', () => {
  it('clicks and shift-clicks', () => {
    const table: { name: string; picked: string[]; clicked: number; anchor: string | null; shift: boolean; want: string[] }[] = [
      { name: 'a click adds', picked: [], clicked: 4, anchor: null, shift: false, want: [k(4)] },
      { name: 'a second click removes', picked: [k(4), k(2)], clicked: 4, anchor: k(4), shift: false, want: [k(2)] },
      { name: 'shift picks the run downwards', picked: [k(4)], clicked: 2, anchor: k(4), shift: true, want: [k(4), k(3), k(2)] },
      { name: 'shift picks the run upwards', picked: [k(1)], clicked: 3, anchor: k(1), shift: true, want: [k(1), k(3), k(2)] },
      { name: 'shift without an anchor is a click', picked: [], clicked: 3, anchor: null, shift: true, want: [k(3)] },
      { name: 'an anchor no longer shown is no anchor', picked: [], clicked: 3, anchor: k(9), shift: true, want: [k(3)] },
    ];
    for (const c of table) {
      const got = pickRows(new Set(c.picked), rows, 'INBOX', header(c.clicked), c.anchor, c.shift);
      expect([...got].sort(), c.name).toEqual([...c.want].sort());
    }
  });

  it('rows of search results are keyed by their own folder', () => {
    expect(selKey(header(7, { folder: 'Archive' }), 'INBOX')).toBe(k(7, 'Archive'));
    expect(selKey(header(7), 'INBOX')).toBe(k(7));
  });

  it('keeps only the rows still shown, and the same set when nothing went', () => {
    const picked = new Set([k(4), k(9)]);
    expect([...keepShown(picked, rows, 'INBOX')]).toEqual([k(4)]);
    const all = new Set([k(4), k(3)]);
    expect(keepShown(all, rows, 'INBOX')).toBe(all);
  });
});

describe('labels on several messages', () => {
  const ms = [header(1, { labels: ['$l1'] }), header(2, { labels: ['$l1', '$l2'] }), header(3, { labels: null })];

  it('tells whether a label is on all, some or none', () => {
    expect(labelCover(ms, '$l1')).toBe('some');
    expect(labelCover(ms.slice(0, 2), '$l1')).toBe('all');
    expect(labelCover(ms, '$l3')).toBe('none');
  });

  it('a label on some goes on the rest; one on all comes off all', () => {
    const some = labelChange(ms, '$l1');
    expect([some.add, some.change.map((m) => m.uid)]).toEqual([true, [3]]);
    const all = labelChange(ms.slice(0, 2), '$l1');
    expect([all.add, all.change.map((m) => m.uid)]).toEqual([false, [1, 2]]);
    const none = labelChange(ms, '$l3');
    expect([none.add, none.change.map((m) => m.uid)]).toEqual([true, [1, 2, 3]]);
  });

  it('applies one by one, shows the change at once and takes back what failed', async () => {
    const shown = new Map<number, string[]>(ms.map((m) => [m.uid, [...(m.labels ?? [])]]));
    const calls: string[] = [];
    const firstSeen: boolean[] = [];
    const out = await labelMany(
      [header(1, { folder: 'Archive' }), header(2), header(3)],
      '$l3',
      true,
      'INBOX',
      async (folder, uid, id, add) => {
        // The first call sees every row already changed.
        if (!calls.length) firstSeen.push(...[...shown.values()].map((l) => l.includes('$l3')));
        calls.push(`${folder}/${uid}/${id}/${add}`);
        if (uid === 2) throw new Error('no room');
      },
      (m, on) => shown.set(m.uid, withLabel(shown.get(m.uid) ?? [], '$l3', on)),
    );
    expect(calls).toEqual(['Archive/1/$l3/true', 'INBOX/2/$l3/true', 'INBOX/3/$l3/true']);
    expect(firstSeen).toEqual([true, true, true]);
    expect(out.changed).toBe(2);
    expect(out.all).toBe(3);
    expect((out.error as Error).message).toBe('no room');
    expect(Object.fromEntries(shown)).toEqual({ 1: ['$l1', '$l3'], 2: ['$l1', '$l2'], 3: ['$l3'] });
  });
});
