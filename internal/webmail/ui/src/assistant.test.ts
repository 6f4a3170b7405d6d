import { describe, expect, it } from 'vitest';
import { ApiError } from './api';
import {
  AICancelled,
  REWRITE_LIMIT,
  aiErrorText,
  assistantOn,
  checkProviderForm,
  elapsedSeconds,
  providerBody,
  rewriteProblem,
  runAI,
  type AIConfig,
  type Fetcher,
  type Timers,
} from './assistant';

const cfg = (over: Partial<AIConfig>): AIConfig => ({ provider: '', model: '', baseURL: '', hasKey: false, configured: false, ...over });

describe('when the assistant is on', () => {
  it.each([
    ['switched off by the administrator', false, cfg({ configured: true }), false],
    ['own complete set-up', true, cfg({ provider: 'openai', hasKey: true, configured: true }), true],
    ['own set-up without a key', true, cfg({ provider: 'openai', configured: false }), false],
    ['the host provider, nothing of its own', true, cfg({ hostProvider: true }), true],
    ['nothing anywhere', true, cfg({}), false],
    ['settings not loaded', true, null, false],
  ] as const)('%s', (_, aiEnabled, c, want) => {
    expect(assistantOn({ aiEnabled }, c)).toBe(want);
  });
});

describe('the provider form', () => {
  const form = { provider: 'openai', model: 'gpt-x', baseURL: '', apiKey: 'sk-1' };
  it.each([
    ['a known provider with a key', form, false, {}],
    ['removal needs nothing else', { provider: '  ', model: '', baseURL: 'http://x', apiKey: '' }, false, {}],
    ['no model', { ...form, model: '  ' }, false, { model: 'aiErrModel' }],
    ['model over 80 bytes', { ...form, model: 'é'.repeat(41) }, false, { model: 'aiErrModelLong' }],
    ['provider over 20 bytes', { ...form, provider: 'p'.repeat(21), baseURL: 'https://h' }, false, { provider: 'aiErrProviderLong' }],
    ['plain http base URL', { ...form, baseURL: 'http://llm.example/v1' }, false, { baseURL: 'aiErrBaseHttps' }],
    ['base URL over 200 bytes', { ...form, baseURL: `https://h/${'a'.repeat(191)}` }, false, { baseURL: 'aiErrBaseLong' }],
    ['an own provider name without base URL', { ...form, provider: 'mine' }, false, { baseURL: 'aiErrBaseNeeded' }],
    ['an own provider name with an https base URL', { ...form, provider: 'Mine', baseURL: 'HTTPS://llm.example/v1' }, false, {}],
    ['no key and none stored', { ...form, apiKey: ' \n' }, false, { apiKey: 'aiErrKey' }],
    ['no key but one stored', { ...form, apiKey: '' }, true, {}],
  ] as const)('%s', (_, f, hasKey, want) => {
    expect(checkProviderForm(f, hasKey)).toEqual(want);
  });

  it('sends trimmed fields, an empty key to keep the stored one, and only the provider to remove', () => {
    expect(providerBody({ provider: ' OpenAI ', model: ' m ', baseURL: ' https://h/v1 ', apiKey: ' sk-2\n' })).toEqual({
      provider: 'openai',
      model: 'm',
      baseURL: 'https://h/v1',
      apiKey: 'sk-2',
    });
    expect(providerBody({ provider: 'openai', model: 'm', baseURL: '', apiKey: '' }).apiKey).toBe('');
    expect(providerBody({ provider: ' ', model: 'm', baseURL: 'x', apiKey: 'k' })).toEqual({ provider: '' });
  });
});

describe('the rewrite limit counts bytes as the server does', () => {
  it.each([
    ['nothing but spaces', ' \n ', 'empty'],
    ['exactly the limit', 'a'.repeat(REWRITE_LIMIT), null],
    ['one byte over', 'a'.repeat(REWRITE_LIMIT + 1), 'tooLong'],
    ['three-byte letters up to the limit', '€'.repeat(REWRITE_LIMIT / 3), null],
    ['three-byte letters over the limit in bytes, not in letters', '€'.repeat(REWRITE_LIMIT / 3 + 1), 'tooLong'],
  ] as const)('%s', (_, text, want) => {
    expect(rewriteProblem(text)).toBe(want);
  });
});

// Timers the test fires by hand.
function manualTimers() {
  const pending = new Map<number, () => void>();
  let next = 1;
  const timers: Timers = {
    set: (f) => (pending.set(next, f), next++),
    clear: (id) => pending.delete(id as number),
  };
  return { timers, pending, fire: () => [...pending.values()].forEach((f) => f()) };
}

// A fetcher whose answer the test gives, and that fails as fetch does
// when its signal aborts.
function pendingFetch() {
  const seen: { path: string; body: unknown; signal: AbortSignal }[] = [];
  let answer: (v: unknown) => void = () => {};
  let fail: (e: unknown) => void = () => {};
  const fetcher: Fetcher = <T,>(path: string, o: { body: unknown; signal: AbortSignal }) =>
    new Promise<T>((res, rej) => {
      seen.push({ path, ...o });
      answer = res as (v: unknown) => void;
      fail = rej;
      o.signal.addEventListener('abort', () => rej(new DOMException('aborted', 'AbortError')));
    });
  return { fetcher, seen, answer: (v: unknown) => answer(v), fail: (e: unknown) => fail(e) };
}

describe('one assistant call', () => {
  it('answers and clears its time limit', async () => {
    const m = manualTimers();
    const f = pendingFetch();
    const p = runAI<{ text: string }>('summarize', { folder: 'INBOX', uid: 7 }, new AbortController().signal, { timers: m.timers, fetcher: f.fetcher });
    expect(f.seen.map((x) => [x.path, x.body])).toEqual([['/api/ai/summarize', { folder: 'INBOX', uid: 7 }]]);
    f.answer({ text: 'ok' });
    await expect(p).resolves.toEqual({ text: 'ok' });
    expect(m.pending.size).toBe(0);
  });

  it('cancel drops the request', async () => {
    const m = manualTimers();
    const f = pendingFetch();
    const user = new AbortController();
    const p = runAI('reply', {}, user.signal, { timers: m.timers, fetcher: f.fetcher });
    user.abort();
    await expect(p).rejects.toEqual(new AICancelled(false));
    expect(f.seen[0].signal.aborted).toBe(true);
    expect(m.pending.size).toBe(0);
  });

  it('the time limit drops the request and says so', async () => {
    const m = manualTimers();
    const f = pendingFetch();
    const p = runAI('ask', {}, new AbortController().signal, { timers: m.timers, fetcher: f.fetcher });
    m.fire();
    const e = await p.catch((x) => x);
    expect(e).toBeInstanceOf(AICancelled);
    expect((e as AICancelled).timedOut).toBe(true);
    expect(f.seen[0].signal.aborted).toBe(true);
  });

  it('a server error passes through untouched; an already cancelled call sends nothing', async () => {
    const f = pendingFetch();
    const p = runAI('tasks', {}, new AbortController().signal, { timers: manualTimers().timers, fetcher: f.fetcher });
    const err = new ApiError('AI provider error 401: bad key', 502, null);
    f.fail(err);
    await expect(p).rejects.toBe(err);
    const gone = new AbortController();
    gone.abort();
    const g = pendingFetch();
    await expect(runAI('tasks', {}, gone.signal, { timers: manualTimers().timers, fetcher: g.fetcher })).rejects.toBeInstanceOf(AICancelled);
    expect(g.seen).toEqual([]);
  });
});

describe('the sentence for a failed call', () => {
  it.each([
    ['two calls running', new ApiError('Two assistant requests are already running; wait for one to finish.', 429, null), 'Two assistant requests are already running. Wait for one to finish, then try again.'],
    ['the provider failed', new ApiError('AI provider error 404 — check the model name and API base URL', 502, null), 'The assistant’s provider failed: AI provider error 404 — check the model name and API base URL'],
    ['not set up', new ApiError('Set up your AI provider in Settings → AI first.', 403, null), 'Set up your AI provider in Settings → AI first.'],
    ['the server refused the body', new ApiError('bad request', 400, null), 'The assistant could not take this request.'],
    ['cancelled', new AICancelled(false), 'Cancelled. Nothing from this request will be shown.'],
    ['timed out', new AICancelled(true), 'The assistant did not answer in time.'],
    ['anything else', new TypeError('x'), 'Request failed'],
  ])('%s', (_, e, want) => {
    expect(aiErrorText(e)).toBe(want);
  });

  it('counts whole seconds, never below zero', () => {
    expect([elapsedSeconds(1000, 1999), elapsedSeconds(1000, 62_500), elapsedSeconds(5000, 1000)]).toEqual([0, 61, 0]);
  });
});
