// The assistant's client side without the screens: when it is on, the
// provider settings form and its checks, the rewrite limit, one call with
// cancel and a time limit, and the sentence to show for a failed call.
// Answers are text and stay text: nothing here turns them into markup.
import { ApiError, call, type Me } from './api';
import { t, type Key } from './i18n';

// The provider's settings as the server answers them (the key never comes back).
export interface AIConfig {
  provider: string;
  model: string;
  baseURL: string;
  hasKey: boolean;
  configured: boolean;
  // The host's provider serves this mailbox (it has none of its own).
  hostProvider?: boolean;
}

// The assistant runs for the mailbox: switched on by the administrator and
// either an own complete set-up or the host's provider.
export function assistantOn(me: Pick<Me, 'aiEnabled'>, cfg: AIConfig | null): boolean {
  return !!me.aiEnabled && !!cfg && (cfg.configured || !!cfg.hostProvider);
}

// The providers with a known address; any other name needs a base URL.
export const KNOWN_PROVIDERS = ['openai', 'anthropic', 'mistral', 'groq', 'deepseek', 'openrouter'] as const;

// The server keeps at most these many bytes of each field and of a rewrite.
export const LIMITS = { provider: 20, model: 80, baseURL: 200 } as const;
export const REWRITE_LIMIT = 24000;

export function utf8Bytes(s: string): number {
  return new TextEncoder().encode(s).length;
}

export interface ProviderForm {
  provider: string;
  model: string;
  baseURL: string;
  // A new key; empty keeps the stored one.
  apiKey: string;
}

export type FormErrors = Partial<Record<keyof ProviderForm, Key>>;

// What is wrong with the form, field by field (nothing for a removal: an
// empty provider clears the set-up).
export function checkProviderForm(f: ProviderForm, hasKey: boolean): FormErrors {
  const e: FormErrors = {};
  const provider = f.provider.trim().toLowerCase();
  if (!provider) return e;
  if (utf8Bytes(provider) > LIMITS.provider) e.provider = 'aiErrProviderLong';
  const model = f.model.trim();
  if (!model) e.model = 'aiErrModel';
  else if (utf8Bytes(model) > LIMITS.model) e.model = 'aiErrModelLong';
  const base = f.baseURL.trim();
  if (base) {
    if (utf8Bytes(base) > LIMITS.baseURL) e.baseURL = 'aiErrBaseLong';
    else if (!/^https:\/\/[^/\s]+/i.test(base)) e.baseURL = 'aiErrBaseHttps';
  } else if (!(KNOWN_PROVIDERS as readonly string[]).includes(provider)) e.baseURL = 'aiErrBaseNeeded';
  if (!hasKey && !f.apiKey.trim()) e.apiKey = 'aiErrKey';
  return e;
}

// The body of the save: a removal sends only the empty provider; an empty
// key keeps the stored one.
export function providerBody(f: ProviderForm): Record<string, string> {
  const provider = f.provider.trim().toLowerCase();
  if (!provider) return { provider: '' };
  return { provider, model: f.model.trim(), baseURL: f.baseURL.trim(), apiKey: f.apiKey.trim() };
}

export const REWRITE_MODES = ['improve', 'shorter', 'formal', 'friendly', 'fix', 'expand'] as const;
export type RewriteMode = (typeof REWRITE_MODES)[number];

// Why a text cannot be rewritten, or null: the server refuses more than
// its limit rather than cut the draft.
export function rewriteProblem(text: string): 'empty' | 'tooLong' | null {
  if (!text.trim()) return 'empty';
  return utf8Bytes(text) > REWRITE_LIMIT ? 'tooLong' : null;
}

export type AIFeature = 'summarize' | 'reply' | 'tasks' | 'rewrite' | 'ask';

export interface AskSource {
  uid: number;
  folder: string;
  subject: string;
  from: string;
  date: number;
}

export interface AskAnswer {
  answer: string;
  sources: AskSource[];
  indexing?: boolean;
}

// A call of the assistant that gave up: cancelled by the user, or no
// answer within the client's limit (the server's own is 60 s).
export class AICancelled extends Error {
  constructor(readonly timedOut: boolean) {
    super(timedOut ? 'timed out' : 'cancelled');
  }
}

export const CLIENT_LIMIT_MS = 70_000;

export interface Timers {
  set(f: () => void, ms: number): unknown;
  clear(id: unknown): void;
}
const realTimers: Timers = {
  set: (f, ms) => setTimeout(f, ms),
  clear: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

export type Fetcher = <T>(path: string, opts: { body: unknown; signal: AbortSignal }) => Promise<T>;

// One call of a feature. `cancel` (the user's) and the time limit abort the
// request; either way the promise rejects with AICancelled.
export async function runAI<T>(
  feature: AIFeature,
  body: unknown,
  cancel: AbortSignal,
  opts: { timers?: Timers; limitMs?: number; fetcher?: Fetcher } = {},
): Promise<T> {
  const timers = opts.timers ?? realTimers;
  const fetcher: Fetcher = opts.fetcher ?? ((path, o) => call(path, { body: o.body, signal: o.signal }));
  const ctl = new AbortController();
  let timedOut = false;
  const onCancel = () => ctl.abort();
  if (cancel.aborted) throw new AICancelled(false);
  cancel.addEventListener('abort', onCancel);
  const timer = timers.set(() => {
    timedOut = true;
    ctl.abort();
  }, opts.limitMs ?? CLIENT_LIMIT_MS);
  try {
    return await fetcher<T>(`/api/ai/${feature}`, { body, signal: ctl.signal });
  } catch (e) {
    if (ctl.signal.aborted) throw new AICancelled(timedOut);
    throw e;
  } finally {
    timers.clear(timer);
    cancel.removeEventListener('abort', onCancel);
  }
}

// The sentence for a failed call. The server's own words are kept for the
// provider's errors (they name the status and what to check).
export function aiErrorText(e: unknown): string {
  if (e instanceof AICancelled) return t(e.timedOut ? 'aiTimedOut' : 'aiCancelled');
  if (e instanceof ApiError) {
    if (e.status === 429) return t('aiBusy');
    if (e.status === 502) return t('aiProviderFailed', { error: e.message });
    if (e.status === 400 && e.message === 'bad request') return t('aiBadRequest');
    return e.message;
  }
  return t('requestFailed');
}

// The seconds shown while a call runs.
export function elapsedSeconds(startMs: number, nowMs: number): number {
  return Math.max(0, Math.floor((nowMs - startMs) / 1000));
}
