// What a signed-in session leaves in this browser, and its removal when the
// session ends (sign-out, or the server answering 401): the open drafts, the
// pop-out hand-off and the last view in local storage, the API answers the
// service worker kept for offline reading, and the unread count in the
// window title. Device choices (theme, language, pane sizes, sort) stay.
import { APP_TITLE } from './mailutil';
import { KEYS, write } from './storage';

export const SESSION_KEYS = [KEYS.compose, KEYS.popoutDraft, KEYS.view] as const;

// The API answers in every cache of this origin; the app shell stays.
export async function forgetApiAnswers(storage: CacheStorage | undefined): Promise<void> {
  if (!storage) return;
  for (const name of await storage.keys()) {
    const cache = await storage.open(name);
    for (const request of await cache.keys()) {
      if (new URL(request.url).pathname.startsWith('/api/')) await cache.delete(request);
    }
  }
}

export async function forgetSession(): Promise<void> {
  for (const k of SESSION_KEYS) write(k, null);
  if (typeof document !== 'undefined') document.title = APP_TITLE;
  // The page clears the caches itself (the worker may not control it), and
  // tells the worker too, so an answer it is writing now goes as well.
  globalThis.navigator?.serviceWorker?.controller?.postMessage('forget');
  await forgetApiAnswers(globalThis.caches).catch(() => {});
}
