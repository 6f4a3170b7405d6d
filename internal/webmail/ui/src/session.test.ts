import { afterEach, describe, expect, it, vi } from 'vitest';
import { forgetSession, SESSION_KEYS } from './session';
import { KEYS, useStorage, type KV } from './storage';

function memKV(): KV & { m: Map<string, string> } {
  const m = new Map<string, string>();
  return { m, getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v), removeItem: (k) => void m.delete(k) };
}

// A cache storage in memory holding request URLs.
function memCaches(contents: Record<string, string[]>) {
  const stores = new Map(Object.entries(contents).map(([k, v]) => [k, new Set(v)]));
  return {
    stores,
    keys: async () => [...stores.keys()],
    open: async (name: string) => ({
      keys: async () => [...stores.get(name)!].map((u) => new Request(u)),
      delete: async (r: Request) => stores.get(name)!.delete(r.url),
    }),
  };
}

afterEach(() => {
  useStorage(null);
  vi.unstubAllGlobals();
});

describe('forgetting a session', () => {
  it("removes the mailbox's local keys, its kept API answers and the unread count; device choices stay", async () => {
    const kv = memKV();
    useStorage(kv);
    for (const k of Object.values(KEYS)) kv.setItem(k, '1');
    const cs = memCaches({
      'kestrune-mail-v1': [
        'https://m.test/',
        'https://m.test/assets/index-A1.js',
        'https://m.test/api/me',
        'https://m.test/api/message?folder=INBOX&uid=3',
        'https://m.test/fonts/x.woff2',
      ],
      other: ['https://m.test/api/folders'],
    });
    const postMessage = vi.fn();
    vi.stubGlobal('caches', cs);
    vi.stubGlobal('document', { title: '(3) Kestrune Mail' });
    vi.stubGlobal('navigator', { serviceWorker: { controller: { postMessage } } });
    await forgetSession();
    expect([...kv.m.keys()].sort()).toEqual(
      Object.values(KEYS)
        .filter((k) => !(SESSION_KEYS as readonly string[]).includes(k))
        .sort(),
    );
    expect(SESSION_KEYS).toEqual(expect.arrayContaining(['wm-compose', 'wm-popout-draft', 'wm-view']));
    expect([...cs.stores.get('kestrune-mail-v1')!]).toEqual([
      'https://m.test/',
      'https://m.test/assets/index-A1.js',
      'https://m.test/fonts/x.woff2',
    ]);
    expect([...cs.stores.get('other')!]).toEqual([]);
    expect(postMessage).toHaveBeenCalledWith('forget');
    expect((globalThis.document as { title: string }).title).toBe('Kestrune Mail');
  });
});
