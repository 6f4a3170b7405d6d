import { describe, expect, it } from 'vitest';
import { ApiError } from './api';
import { blankDraft, toOutgoing, type Outgoing } from './compose';
import { entryFor, flushOnce, flushOutbox, refusedEntries, type OutboxEntry, type OutboxStore } from './outbox';

const ME = 'ann@example.test';

// An outbox kept in memory with the database's key order.
function store(subjects: string[], mailbox = ME): OutboxStore & { rows: OutboxEntry[] } {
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
    put: async (e: OutboxEntry) => {
      const i = rows.findIndex((r) => r.id === e.id);
      if (i >= 0) rows[i] = { ...e };
    },
  };
  for (const subject of subjects) s.add(entryFor({ ...toOutgoing(blankDraft()), subject }, mailbox, 1700000000500));
  return s;
}

describe('offline outbox', () => {
  it('stores the message with the time it was queued', () => {
    const m = toOutgoing(blankDraft());
    expect(entryFor(m, ME, 1700000000999)).toEqual({ message: m, queued: 1700000000, mailbox: ME });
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
    const r = await flushOutbox(s, ME, send);
    expect(calls).toEqual(tried);
    expect(s.rows.map((e) => e.message.subject)).toEqual(left);
    expect(r.sent).toBe(queued.length - left.length);
    expect(r.error === null).toBe(failing.length === 0);
  });

  it('runs one flush at a time, so two triggers send each message once', async () => {
    const s = store(['a', 'b']);
    const sent: string[] = [];
    const run = () =>
      flushOutbox(s, ME, async (m) => {
        await new Promise((r) => setTimeout(r, 5));
        sent.push(m.subject);
      });
    await Promise.all([flushOnce(run), flushOnce(run)]);
    expect(sent).toEqual(['a', 'b']);
    expect(s.rows).toEqual([]);
  });

  it("sends only the signed-in mailbox's entries; another's and unowned ones stay untouched", async () => {
    const s = store(['mine-1']);
    await s.add(entryFor({ ...toOutgoing(blankDraft()), subject: 'bob' }, 'bob@example.test'));
    await s.add({ message: { ...toOutgoing(blankDraft()), subject: 'unowned' }, queued: 1 });
    await s.add(entryFor({ ...toOutgoing(blankDraft()), subject: 'mine-2' }, ME.toUpperCase()));
    const calls: string[] = [];
    const r = await flushOutbox(s, ME, async (m) => void calls.push(m.subject));
    expect(calls).toEqual(['mine-1', 'mine-2']);
    expect(r).toEqual({ sent: 2, refused: 0, error: null });
    expect(s.rows.map((e) => e.message.subject)).toEqual(['bob', 'unowned']);
  });

  it.each([
    [400, true],
    [403, true],
    [413, true],
    [401, false],
    [408, false],
    [429, false],
    [500, false],
    [502, false],
    [0, false],
  ])('an answer %i is a refusal for good: %s', async (status, forGood) => {
    const s = store(['a', 'b']);
    const calls: string[] = [];
    const send = async (m: { subject: string }) => {
      calls.push(m.subject);
      if (m.subject === 'a') throw new ApiError(`no ${status}`, status, null);
    };
    const r = await flushOutbox(s, ME, send);
    if (forGood) {
      // The refused message is kept with its sentence; the queue goes on.
      expect(calls).toEqual(['a', 'b']);
      expect(r).toEqual({ sent: 1, refused: 1, error: null });
      expect(s.rows).toEqual([expect.objectContaining({ failed: `no ${status}`, mailbox: ME })]);
      expect((await refusedEntries(s, ME)).map((e) => e.message.subject)).toEqual(['a']);
      expect(await refusedEntries(s, 'bob@example.test')).toEqual([]);
      // Later runs pass over it and do not try it again.
      calls.length = 0;
      expect(await flushOutbox(s, ME, send)).toEqual({ sent: 0, refused: 0, error: null });
      expect(calls).toEqual([]);
    } else {
      expect(calls).toEqual(['a']);
      expect(r.refused).toBe(0);
      expect(r.error).toBeInstanceOf(ApiError);
      expect(s.rows.map((e) => [e.message.subject, e.failed])).toEqual([
        ['a', undefined],
        ['b', undefined],
      ]);
    }
  });
});
