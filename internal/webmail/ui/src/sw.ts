// Kestrune Mail service worker: the app shell and the last read-only API
// answers for offline use, and new-mail notifications from Web Push.
//
// Built on its own into /sw.js (see vite.config.ts) as a classic script: it
// imports nothing, and the empty export only makes this file a module for
// the type checker, so that `self` below is the worker's scope.
declare const self: ServiceWorkerGlobalScope;
export {};

const CACHE = 'kestrune-mail-v1';
const READ_API = ['/api/me', '/api/folders', '/api/messages', '/api/message', '/api/labels', '/api/settings'];

// The page that installs the worker loaded its bundle before the worker
// could see it: store the bundle named by the start page together with it, so
// the first visit already works offline.
async function install(): Promise<void> {
  const cache = await caches.open(CACHE);
  const answer = await fetch('/', { cache: 'no-cache' });
  const page = await answer.clone().text();
  await cache.put('/', answer);
  const bundle = new Set(page.match(/\/assets\/[A-Za-z0-9._-]+/g) || []);
  await cache.addAll([...bundle]).catch(() => {});
}

self.addEventListener('install', (event) => {
  event.waitUntil(install().then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()),
  );
});

// The kept API answers belong to the session that fetched them: they go at
// sign-out (the page says "forget") and when the server answers 401.
async function forgetApi(): Promise<void> {
  for (const name of await caches.keys()) {
    const cache = await caches.open(name);
    for (const request of await cache.keys()) {
      if (new URL(request.url).pathname.startsWith('/api/')) await cache.delete(request);
    }
  }
}

// A page that opened while this worker was activating missed the claim.
self.addEventListener('message', (event) => {
  if (event.data === 'claim') event.waitUntil(self.clients.claim());
  if (event.data === 'forget') event.waitUntil(forgetApi());
});

function isStatic(path: string): boolean {
  return (
    path.startsWith('/assets/') ||
    path.startsWith('/fonts/') ||
    path.endsWith('.svg') ||
    path === '/manifest.webmanifest'
  );
}

// The network's answer, kept for offline use; offline, the kept answer for
// the request (or for the fallback address, when given, which is not
// updated from here).
async function networkFirst(request: Request, fallback?: string): Promise<Response> {
  const cache = await caches.open(CACHE);
  try {
    const answer = await fetch(request);
    if (fallback === undefined && answer.status === 401) await forgetApi().catch(() => {});
    else if (fallback === undefined && answer.ok) await cache.put(request, answer.clone()).catch(() => {});
    return answer;
  } catch (err) {
    const cached = await cache.match(fallback === undefined ? request : fallback);
    if (cached) return cached;
    throw err;
  }
}

async function cacheFirst(request: Request): Promise<Response> {
  const cache = await caches.open(CACHE);
  const cached = await cache.match(request);
  if (cached) return cached;
  const answer = await fetch(request);
  if (answer.ok) cache.put(request, answer.clone()).catch(() => {});
  return answer;
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  if (request.mode === 'navigate') {
    event.respondWith(networkFirst(request, '/'));
    return;
  }
  if (READ_API.some((p) => url.pathname.startsWith(p))) {
    event.respondWith(networkFirst(request));
    return;
  }
  if (isStatic(url.pathname)) {
    event.respondWith(cacheFirst(request));
  }
});

interface PushNotice {
  title?: unknown;
  body?: unknown;
}

self.addEventListener('push', (event) => {
  let title = 'Kestrune Mail';
  let body = 'New mail';
  if (event.data) {
    try {
      const data = event.data.json() as PushNotice | null;
      if (data && typeof data.title === 'string') title = data.title;
      if (data && typeof data.body === 'string') body = data.body;
    } catch (e) {
      // not JSON: keep the defaults
    }
  }
  // renotify is not in the DOM library's options yet.
  const options: NotificationOptions & { renotify: boolean } = {
    body,
    icon: '/kestrune-icon.svg',
    badge: '/kestrune-icon.svg',
    tag: 'wm-newmail',
    renotify: true,
  };
  event.waitUntil(self.registration.showNotification(title, options));
});

// A notice of the page (new mail in a folder) opens that folder there.
self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const folder = (event.notification.data as { folder?: unknown } | null)?.folder;
  event.waitUntil(
    self.clients.matchAll({ type: 'window', includeUncontrolled: true }).then((list) => {
      for (const c of list) {
        if ('focus' in c) {
          if (typeof folder === 'string') c.postMessage({ kind: 'open-folder', folder });
          return c.focus();
        }
      }
      return self.clients.openWindow('/');
    }),
  );
});
