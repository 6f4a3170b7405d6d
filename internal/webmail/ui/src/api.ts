// Calls of the server's JSON API. Every call carries the browser's cookie.
// A 401 sends the client back to the sign-in screen; any other failure
// raises an ApiError with the server's sentence, or "Request failed" in the
// interface language.
import { takeEarly, type EarlyAnswer } from './early';
import { t } from './i18n';

export interface Addr {
  name: string;
  addr: string;
}

export interface Me {
  aiEnabled: boolean;
  authenticated: boolean;
  mailbox: string;
  mustSetup2FA: boolean;
  twofaAllowed: boolean;
  twofaEnabled: boolean;
  version: string;
}

export interface Folder {
  name: string;
  path: string;
  special: string;
  delim: string;
  depth: number;
  unread: number;
  total: number;
}

export interface MessageHeader {
  uid: number;
  from: Addr[] | null;
  to: Addr[] | null;
  subject: string;
  date: number;
  seen: boolean;
  flagged: boolean;
  hasAttachments: boolean;
  snippet: string;
  messageId: string;
  inReplyTo: string;
  references: string;
  labels: string[] | null;
  category: string;
  folder?: string;
}

export interface MessageList {
  messages: MessageHeader[] | null;
  total: number;
  page?: number;
  pageSize?: number;
}

export interface Attachment {
  part: string;
  filename: string;
  mime: string;
  size: number;
}

export interface SecurityInfo {
  verdict: 'verified' | 'caution' | 'unknown' | 'spoof' | string;
  spf: string;
  dkim: string;
  dmarc: string;
  signedBy: string;
  reasons: string[];
  flags: string[];
}

export interface TrackerHit {
  provider: string;
  kind: string;
  host: string;
  count: number;
}

export interface UnsubInfo {
  http: string;
  mailto: string;
  oneClick: boolean;
}

export interface Message {
  uid: number;
  from: Addr[] | null;
  to: Addr[] | null;
  cc: Addr[] | null;
  replyTo: Addr[] | null;
  subject: string;
  date: number;
  attachments: Attachment[] | null;
  messageId: string;
  references: string;
  receiptTo?: string;
  security?: SecurityInfo;
  unsubscribe?: UnsubInfo;
  unsubStale?: boolean;
  trackers?: TrackerHit[];
  html?: string;
  hasRemoteImages?: boolean;
  text?: string;
  isHTML: boolean;
}

export interface Settings {
  previewPane: 'right' | 'bottom' | 'off';
  density: 'slim' | 'regular' | 'relaxed';
  conversationOrder: 'newest' | 'oldest';
  markRead: 'immediate' | 'delay2' | 'delay5' | 'never';
  checkPeriod: number;
  showImages: boolean;
  showSnippets: boolean;
  groupByDate: boolean;
  conversations: boolean;
  undoSend: number;
  replyAbove: boolean;
  readReceipts: 'ask' | 'always' | 'never';
  composeFont: 'sans' | 'serif' | 'mono';
  composeSize: number;
  signature: string;
  signatureOn: boolean;
  defaultSigNew: string;
  defaultSigReply: string;
  signaturePlacement: 'above' | 'below';
  listPageSize: number;
  categories: boolean;
  inboxLayout: 'categories' | 'splits' | 'simple';
  language: '' | 'en' | 'ru' | 'uk' | 'pl';
}

export const DEFAULT_SETTINGS: Settings = {
  previewPane: 'right',
  density: 'regular',
  conversationOrder: 'newest',
  markRead: 'immediate',
  checkPeriod: 60,
  showImages: false,
  showSnippets: true,
  groupByDate: true,
  conversations: false,
  undoSend: 5,
  replyAbove: true,
  readReceipts: 'ask',
  composeFont: 'sans',
  composeSize: 14,
  signature: '',
  signatureOn: false,
  defaultSigNew: '',
  defaultSigReply: '',
  signaturePlacement: 'above',
  listPageSize: 50,
  categories: true,
  inboxLayout: 'categories',
  language: '',
};

export interface LoginAnswer extends Partial<Me> {
  pending?: string;
  twofa_required?: boolean;
}

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly body: unknown,
  ) {
    super(message);
  }
}

// The sentence to show for a failed call: the server's own (or "Request
// failed" when the server gave none or could not be reached), and the
// client's "request failed" for anything that is not an answer at all.
export function errText(e: unknown): string {
  return e instanceof ApiError ? e.message : t('requestFailed');
}

let onUnauthorized: (() => void) | null = null;

// The sign-in screen takes over when any call answers 401.
export function setUnauthorizedHandler(f: (() => void) | null): void {
  onUnauthorized = f;
}

// A 401 seen outside call() (the event stream): the sign-in screen takes over.
export function signalUnauthorized(): void {
  onUnauthorized?.();
}

export interface Answer {
  status: number;
  ok: boolean;
  contentType: string;
  text: string;
}

// Turns a raw answer into its value: JSON when the content type mentions
// json, text otherwise; failures become ApiError.
export function interpret(a: Answer, opts: { quiet401?: boolean } = {}): unknown {
  let body: unknown = a.text;
  if (a.contentType.toLowerCase().includes('json')) {
    try {
      body = a.text === '' ? null : JSON.parse(a.text);
    } catch {
      body = a.text;
    }
  }
  if (a.ok) return body;
  if (a.status === 401 && !opts.quiet401) onUnauthorized?.();
  const member =
    body && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string'
      ? (body as { error: string }).error
      : '';
  throw new ApiError(member || t('requestFailed'), a.status, body);
}

export interface CallOptions {
  method?: string;
  body?: unknown;
  query?: Record<string, string | number | boolean | undefined>;
  // The caller handles 401 itself (sign-in, the account check at start).
  quiet401?: boolean;
  signal?: AbortSignal;
}

export function buildURL(path: string, query?: CallOptions['query']): string {
  if (!query) return path;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v === undefined || v === '') continue;
    q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

export async function call<T>(path: string, opts: CallOptions = {}): Promise<T> {
  const init: RequestInit = {
    method: opts.method ?? (opts.body === undefined ? 'GET' : 'POST'),
    credentials: 'same-origin',
    signal: opts.signal,
  };
  if (opts.body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(opts.body);
  }
  const url = buildURL(path, opts.query);
  // A plain GET the start page already made is answered by that request.
  const early = init.method === 'GET' && !opts.signal ? takeEarly(url) : undefined;
  if (early) {
    let a: EarlyAnswer;
    try {
      a = await early;
    } catch {
      throw new ApiError(t('requestFailed'), 0, null);
    }
    return interpret(a, { quiet401: opts.quiet401 }) as T;
  }
  let res: Response;
  try {
    res = await fetch(url, init);
  } catch (e) {
    if ((e as Error)?.name === 'AbortError') throw e;
    throw new ApiError(t('requestFailed'), 0, null);
  }
  const text = await res.text();
  return interpret(
    { status: res.status, ok: res.ok, contentType: res.headers.get('Content-Type') ?? '', text },
    { quiet401: opts.quiet401 },
  ) as T;
}

export const post = <T = { ok: boolean }>(path: string, body: unknown = {}) => call<T>(path, { body });
