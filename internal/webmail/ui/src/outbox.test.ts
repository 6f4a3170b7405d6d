import { describe, expect, it } from 'vitest';
import { blankDraft, toOutgoing, type Outgoing } from './compose';
import { entryFor, flushOnce, flushOutbox, type OutboxEntry, type OutboxStore } from './outbox';

// An outbox kept in memory with the database's key order.
function store(subjects: string[]): OutboxStore & { rows: OutboxEntry[] } {
  let next = 1;
  const rows: OutboxEntry[] = [];
  const s = {
    rows,
    add: async (e: OutboxEntry) => {
      rows.push({ ...e, id: next });
      return next++;
    },
    all: async () => rows.map((r) => ({ ...r })),
    remove: async (id: number) => {
      const i = rows.findIndex((r) => r.id === id);
      if (i >= 0) rows.splice(i, 1);
    },
  };
  for (const subject of subjects) s.add(entryFor({ ...toOutgoing(blankDraft()), subject }, 1700000000500));
  return s;
}

describe('offline outbox', () => {
  it('stores the message with the time it was queued', () => {
    const m = toOutgoing(blankDraft());
    expect(entryFor(m, 1700000000999)).toEqual({ message: m, queued: 1700000000 });
  });

  it.each([
    ['all succeed', ['a', 'b', 'c'], [], ['a', 'b', 'c'], []],
    ['the first failure stops the run', ['a', 'b', 'c'], ['b'], ['a', 'b'], ['b', 'c']],
    ['a failing first message keeps everything', ['a', 'b'], ['a'], ['a'], ['a', 'b']],
    ['nothing queued', [], [], [], []],
  ])('%s', async (_, queued, failing, tried, left) => {
    const s = store(queued);
    const calls: string[] = [];
    const send = async (m: Outgoing) => {
      calls.push(m.subject);
      if (failing.includes(m.subject)) throw new Error(`refused ${m.subject}`);
    };
    const r = await flushOutbox(s, send);
    expect(calls).toEqual(tried);
    expect(s.rows.map((e) => e.message.subject)).toEqual(left);
    expect(r.sent).toBe(queued.length - left.length);
    expect(r.error === null).toBe(failing.length === 0);
  });

  it('runs one flush at a time, so two triggers send each message once', async () => {
    const s = store(['a', 'b']);
    const sent: string[] = [];
    const run = () =>
      flushOutbox(s, async (m) => {
        await new Promise((r) => setTimeout(r, 5));
        sent.push(m.subject);
      });
    await Promise.all([flushOnce(run), flushOnce(run)]);
    expect(sent).toEqual(['a', 'b']);
    expect(s.rows).toEqual([]);
  });
});
