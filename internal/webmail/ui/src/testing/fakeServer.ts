// A stand-in for the server in unit tests: answers fetch from a table of
// routes and keeps every request, in order. Not part of the client build.
import type { Folder, MessageHeader } from '../api';
import { createMailStore, type MailState, type MailStore } from '../hooks/mailStore';

export interface SeenRequest {
  method: string;
  path: string;
  query: Record<string, string>;
  body: unknown;
}

// A route answers with a value (sent as JSON with 200), a Response, or a
// promise of either.
export type Route = (r: SeenRequest) => unknown;

export function fail(status: number, error: string): Response {
  return new Response(JSON.stringify({ error }), { status, headers: { 'Content-Type': 'application/json' } });
}

// An answer the test releases when it wants to.
export function later<T>(): { promise: Promise<T>; resolve(v: T): void } {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

export function fakeServer(routes: Record<string, Route> = {}) {
  const requests: SeenRequest[] = [];
  const fetch = async (url: string, init: RequestInit = {}): Promise<Response> => {
    const u = new URL(url, 'http://mail.test');
    const r: SeenRequest = {
      method: init.method ?? 'GET',
      path: u.pathname,
      query: Object.fromEntries(u.searchParams),
      body: typeof init.body === 'string' ? JSON.parse(init.body) : undefined,
    };
    requests.push(r);
    const route = routes[`${r.method} ${r.path}`];
    if (!route) return fail(404, `no route for ${r.method} ${r.path}`);
    const out = await route(r);
    if (out instanceof Response) return out;
    return new Response(JSON.stringify(out), { status: 200, headers: { 'Content-Type': 'application/json' } });
  };
  return {
    fetch,
    requests,
    routes,
    // "METHOD /path" of each request so far.
    seen: () => requests.map((r) => `${r.method} ${r.path}`),
  };
}

export function header(uid: number, over: Partial<MessageHeader> = {}): MessageHeader {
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
    messageId: `<m${uid}@example.test>`,
    inReplyTo: '',
    references: '',
    labels: null,
    category: 'primary',
    ...over,
  };
}

export function folder(path: string, over: Partial<Folder> = {}): Folder {
  return { name: path, path, special: '', delim: '/', depth: 0, unread: 0, total: 0, ...over };
}

// The mail screen's store on INBOX, with the given state on top.
export function mailStore(over: Partial<MailState> = {}): MailStore {
  const store = createMailStore({ folder: 'INBOX', uid: 0 }, { cmd: null, settings: null, popout: false });
  store.set(over);
  return store;
}
