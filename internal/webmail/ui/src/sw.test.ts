import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The service worker runs against a stand-in for its global scope: the
// handlers it registers, a cache storage in memory and a scripted network.
const ORIGIN = 'https://mail.test';
const CACHE = 'kestrune-mail-v1';

const abs = (u: string) => new URL(u, ORIGIN).href;
const keyOf = (r: RequestInfo | URL) => abs(typeof r === 'string' ? r : r instanceof URL ? r.href : r.url);

class MemCache {
  entries = new Map<string, Response>();
  async match(r: RequestInfo) {
    return this.entries.get(keyOf(r))?.clone();
  }
  async put(r: RequestInfo, answer: Response) {
    this.entries.set(keyOf(r), answer);
  }
  async keys() {
    return [...this.entries.keys()].map((u) => new Request(u));
  }
  async delete(r: RequestInfo) {
    return this.entries.delete(keyOf(r));
  }
  async addAll(rs: RequestInfo[]) {
    for (const r of rs) {
      const answer = await net(new Request(keyOf(r)));
      if (!answer.ok) throw new TypeError('addAll: bad answer');
      this.entries.set(keyOf(r), answer);
    }
  }
}

let stores: Map<string, MemCache>;
let handlers: Map<string, (e: unknown) => void>;
let online: boolean;
let pages: Record<string, () => Response>;
let netLog: string[];
let scope: ReturnType<typeof makeScope>;

async function net(r: Request | string): Promise<Response> {
  const url = keyOf(r);
  netLog.push(url.slice(ORIGIN.length));
  if (!online) throw new TypeError('Failed to fetch');
  const page = pages[url.slice(ORIGIN.length)];
  return page ? page() : new Response('missing', { status: 404 });
}

function makeScope() {
  return {
    location: new URL(`${ORIGIN}/sw.js`),
    addEventListener: (type: string, h: (e: unknown) => void) => handlers.set(type, h),
    skipWaiting: vi.fn(async () => {}),
    clients: {
      claim: vi.fn(async () => {}),
      matchAll: vi.fn(async (): Promise<unknown[]> => []),
      openWindow: vi.fn(async () => null),
    },
    registration: { showNotification: vi.fn(async () => {}) },
  };
}

// Dispatches an event that can be kept alive; resolves when its work ends.
async function extendable(type: string, fields: object = {}) {
  const waits: Promise<unknown>[] = [];
  handlers.get(type)!({ ...fields, waitUntil: (p: Promise<unknown>) => waits.push(p) });
  await Promise.all(waits);
  return waits.length;
}

// Dispatches a fetch: the worker's answer, or null when it left the request
// to the browser.
function get(path: string, opts: { method?: string; mode?: string } = {}): Promise<Response> | null {
  let answer: Promise<Response> | null = null;
  const request = { url: abs(path), method: opts.method ?? 'GET', mode: opts.mode ?? 'cors' };
  handlers.get('fetch')!({ request, respondWith: (p: Promise<Response>) => (answer = p) });
  return answer;
}

const text = (r: Response | null | undefined) => r!.text();
const cache = () => stores.get(CACHE)!;

beforeEach(async () => {
  stores = new Map();
  handlers = new Map();
  online = true;
  netLog = [];
  pages = {
    '/': () => new Response('<script src="/assets/index-A1.js"></script><link href="/assets/index-B2.css">'),
    '/assets/index-A1.js': () => new Response('js'),
    '/assets/index-B2.css': () => new Response('css'),
  };
  scope = makeScope();
  vi.stubGlobal('self', scope);
  vi.stubGlobal('fetch', net);
  vi.stubGlobal('caches', {
    open: async (name: string) => {
      if (!stores.has(name)) stores.set(name, new MemCache());
      return stores.get(name)!;
    },
    keys: async () => [...stores.keys()],
    delete: async (name: string) => stores.delete(name),
  });
  vi.resetModules();
  await import('./sw');
});

afterEach(() => vi.unstubAllGlobals());

describe('service worker', () => {
  it('installs with the start page and the bundle it names, then takes over at once', async () => {
    await extendable('install');
    expect([...cache().entries.keys()].map((k) => k.slice(ORIGIN.length)).sort()).toEqual([
      '/',
      '/assets/index-A1.js',
      '/assets/index-B2.css',
    ]);
    expect(netLog[0]).toBe('/');
    expect(scope.skipWaiting).toHaveBeenCalledOnce();
  });

  it('activating drops the caches of older versions and claims the open pages', async () => {
    await caches.open('kestrune-mail-v0');
    await caches.open(CACHE);
    await extendable('activate');
    expect([...stores.keys()]).toEqual([CACHE]);
    expect(scope.clients.claim).toHaveBeenCalledOnce();
  });

  it('a page that missed the claim asks for it', async () => {
    expect(await extendable('message', { data: 'claim' })).toBe(1);
    expect(scope.clients.claim).toHaveBeenCalledOnce();
    expect(await extendable('message', { data: 'other' })).toBe(0);
    expect(scope.clients.claim).toHaveBeenCalledOnce();
  });

  it.each([
    ['a change', '/api/flags', { method: 'POST' }],
    ['a change of settings', '/api/settings', { method: 'PUT' }],
    ['another origin', 'https://elsewhere.test/assets/x.js', {}],
    ['the event stream', '/api/events', {}],
    ['an attachment', '/api/attachment?uid=1&part=2', {}],
    ['the worker itself', '/sw.js', {}],
  ])('leaves %s to the browser', async (_, path, opts) => {
    expect(get(path, opts)).toBeNull();
  });

  it('pages come from the network, and from the cached start page offline', async () => {
    await extendable('install');
    pages['/inbox'] = () => new Response('fresh');
    expect(await text(await get('/inbox', { mode: 'navigate' }))).toBe('fresh');
    // A page is not cached under its own address.
    expect(cache().entries.has(abs('/inbox'))).toBe(false);
    online = false;
    expect(await text(await get('/inbox', { mode: 'navigate' }))).toContain('/assets/index-A1.js');
  });

  it.each(['/api/me', '/api/folders', '/api/messages?folder=INBOX&page=0', '/api/message?folder=INBOX&uid=4', '/api/labels', '/api/settings'])(
    'the read answer %s comes from the network, and its last copy offline',
    async (path) => {
      pages[path] = () => new Response('v1');
      expect(await text(await get(path))).toBe('v1');
      pages[path] = () => new Response('v2');
      expect(await text(await get(path))).toBe('v2');
      online = false;
      expect(await text(await get(path))).toBe('v2');
      // Offline without a copy, the failure is the page's to handle.
      await expect(get(`${path}${path.includes('?') ? '&' : '?'}never=1`)).rejects.toThrow('Failed to fetch');
    },
  );

  it.each(['/assets/index-A1.js', '/fonts/space-grotesk-400.woff2', '/kestrune-icon.svg', '/manifest.webmanifest'])(
    'the static file %s comes from the cache once fetched',
    async (path) => {
      pages[path] = () => new Response('v1');
      expect(await text(await get(path))).toBe('v1');
      pages[path] = () => new Response('v2');
      expect(await text(await get(path))).toBe('v1');
      expect(netLog).toEqual([path]);
    },
  );

  it('a failed static file is not cached', async () => {
    expect((await get('/assets/gone.js'))!.status).toBe(404);
    pages['/assets/gone.js'] = () => new Response('back');
    expect(await text(await get('/assets/gone.js'))).toBe('back');
  });

  it.each([
    ['the title and text pushed', { json: () => ({ title: '2 new messages', body: 'From Ann' }) }, '2 new messages', 'From Ann'],
    ['defaults for a push without data', null, 'Kestrune Mail', 'New mail'],
    ['defaults for data that is not JSON', { json: () => JSON.parse('not json') }, 'Kestrune Mail', 'New mail'],
    ['defaults for members that are not text', { json: () => ({ title: 3, body: null }) }, 'Kestrune Mail', 'New mail'],
  ])('a push shows %s', async (_, data, title, body) => {
    await extendable('push', { data });
    expect(scope.registration.showNotification).toHaveBeenCalledExactlyOnceWith(title, {
      body,
      icon: '/kestrune-icon.svg',
      badge: '/kestrune-icon.svg',
      tag: 'wm-newmail',
      renotify: true,
    });
  });

  it('a click on the notice focuses an open window, else opens one', async () => {
    const close = vi.fn();
    const win = { focus: vi.fn(async () => win) };
    scope.clients.matchAll.mockResolvedValueOnce([win]);
    await extendable('notificationclick', { notification: { close } });
    expect(close).toHaveBeenCalledOnce();
    expect(win.focus).toHaveBeenCalledOnce();
    expect(scope.clients.matchAll).toHaveBeenCalledWith({ type: 'window', includeUncontrolled: true });
    expect(scope.clients.openWindow).not.toHaveBeenCalled();

    await extendable('notificationclick', { notification: { close } });
    expect(scope.clients.openWindow).toHaveBeenCalledExactlyOnceWith('/');
  });

  it("a click on a page's new-mail notice opens its folder in the window it focuses", async () => {
    const win = { focus: vi.fn(async () => win), postMessage: vi.fn() };
    scope.clients.matchAll.mockResolvedValueOnce([win]);
    await extendable('notificationclick', { notification: { close: vi.fn(), data: { folder: 'INBOX' } } });
    expect(win.postMessage).toHaveBeenCalledExactlyOnceWith({ kind: 'open-folder', folder: 'INBOX' });
    expect(win.focus).toHaveBeenCalledOnce();
  });

  const kept = () => [...cache().entries.keys()].map((k) => k.slice(ORIGIN.length)).sort();
  const API = ['/api/me', '/api/folders', '/api/messages?folder=INBOX', '/api/message?folder=INBOX&uid=4', '/api/settings'];

  it.each([
    ['the page says so at sign-out', () => extendable('message', { data: 'forget' })],
    ['the server answers 401', async () => {
      pages['/api/folders'] = () => new Response('{}', { status: 401 });
      expect((await get('/api/folders'))!.status).toBe(401);
    }],
  ])('the kept API answers go when %s; the app shell stays', async (_, trigger) => {
    await extendable('install');
    for (const p of API) {
      pages[p] = () => new Response(`mail of ${p}`);
      await get(p);
    }
    expect(kept()).toEqual(['/', '/api/folders', '/api/me', '/api/message?folder=INBOX&uid=4', '/api/messages?folder=INBOX', '/api/settings', '/assets/index-A1.js', '/assets/index-B2.css']);
    await trigger();
    expect(kept()).toEqual(['/', '/assets/index-A1.js', '/assets/index-B2.css']);
    online = false;
    await expect(get('/api/me')).rejects.toThrow('Failed to fetch');
  });

  it('a failed API answer is not kept in place of the last good one', async () => {
    pages['/api/me'] = () => new Response('signed in');
    await get('/api/me');
    pages['/api/me'] = () => new Response('down', { status: 502 });
    expect((await get('/api/me'))!.status).toBe(502);
    online = false;
    expect(await text(await get('/api/me'))).toBe('signed in');
  });
});
