// Answers the start page asked for before the script loaded. An inline
// script in index.html starts the first screen's requests as the page is
// parsed: the account, and for a browser that holds a last view (it was
// signed in here) the first page of the folder last open, the folder tree
// and the settings. They run on the server while the script downloads and
// starts; the app's first call of the same address takes the answer instead
// of asking again. Each answer is taken once, and those the first screen did
// not take are dropped (endEarly), so no later call gets an old answer.

// An answer as the inline script keeps it: read whole as it arrived.
export interface EarlyAnswer {
  status: number;
  ok: boolean;
  contentType: string;
  text: string;
}

export type EarlyAnswers = Record<string, Promise<EarlyAnswer>>;

// The name the inline script leaves its requests under.
export const EARLY_GLOBAL = '__wmEarly';

type Holder = { [EARLY_GLOBAL]?: EarlyAnswers };

// The answer the start page asked for at this address, if it is still
// waiting to be taken; taking it removes it.
export function takeEarly(url: string, holder: Holder = globalThis as Holder): Promise<EarlyAnswer> | undefined {
  const all = holder[EARLY_GLOBAL];
  if (!all || !Object.prototype.hasOwnProperty.call(all, url)) return undefined;
  const p = all[url];
  delete all[url];
  return p;
}

// The first screen has made its calls: answers nobody took are dropped.
export function endEarly(holder: Holder = globalThis as Holder): void {
  delete holder[EARLY_GLOBAL];
}

// A named point on the page's timeline ("wm:<name>"), for traces of the
// first screen; nothing where the browser cannot record it.
export function mark(name: string): void {
  try {
    globalThis.performance?.mark?.(`wm:${name}`);
  } catch {
    // not recorded
  }
}
