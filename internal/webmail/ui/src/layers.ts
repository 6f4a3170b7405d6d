// Screens laid over the mail on a phone (the open message, the folder
// drawer) each hold one entry of the browser's history while they are open,
// so the back button closes them. This keeps those entries and the open
// layers in step, also when several layers close at once (a folder picked in
// the drawer while a message is open closes both): the entries of closed
// layers at the top of the history are taken back in one step; an entry
// under a layer that stays open is skipped when the back button reaches it.
//
// Each entry's state carries the layer's name and a number unique to this
// page (`wmLayer`, `wmSeq`). Only one history traversal of our own is under
// way at a time; what changes meanwhile is done once it has landed.

export interface HistoryLike {
  readonly state: unknown;
  pushState(state: unknown, unused: string): void;
  go(delta: number): void;
}

export interface Layer {
  readonly name: string;
  readonly open: boolean;
}

interface Entry extends Layer {
  name: string;
  seq: number;
  open: boolean;
  // In the history (else waiting for a traversal to land).
  pushed: boolean;
  // Closed by the page's own back: close() runs when the history has gone back.
  closeOnLanding: boolean;
  close(): void;
}

type LayerState = { wmLayer?: string; wmSeq?: number } | null | undefined;

export class LayerHistory {
  private readonly stack: Entry[] = [];
  private travelling = false;
  private landing: Entry[] = [];
  private seq: number;

  constructor(
    private readonly h: HistoryLike,
    firstSeq = Date.now(),
  ) {
    this.seq = firstSeq;
  }

  // The layers with a place in the history, bottom to top (for tests).
  get layers(): readonly Layer[] {
    return this.stack;
  }

  // A layer opened: an entry of its own on top. close() is how the browser's
  // back button (or an earlier layer's closing) closes it.
  open(name: string, close: () => void): Layer {
    const e: Entry = { name, seq: ++this.seq, open: true, pushed: false, closeOnLanding: false, close };
    this.stack.push(e);
    this.sync();
    return e;
  }

  // The layer closed by the page (its own entry goes, it is not called).
  close(layer: Layer): void {
    const e = layer as Entry;
    if (!e.open) return;
    e.open = false;
    this.sync();
  }

  // The page's back for the layer: like the browser's back button, the layer
  // is closed once the history has gone back past its entry.
  back(layer: Layer): void {
    const e = layer as Entry;
    if (!e.open) return;
    e.open = false;
    if (e.pushed && this.stack.indexOf(e) === this.stack.length - 1) {
      e.closeOnLanding = true;
      this.sync();
    } else {
      this.sync();
      e.close();
    }
  }

  // The browser moved in the history (its back button, or our own step).
  onPopState(state: unknown): void {
    if (this.travelling) {
      this.travelling = false;
      const closers = this.landing;
      this.landing = [];
      for (const e of closers) e.close();
      this.sync();
      return;
    }
    const seq = (state as LayerState)?.wmSeq;
    const at = typeof seq === 'number' ? this.stack.findIndex((e) => e.seq === seq) : -1;
    if (at < 0 && typeof seq === 'number' && (state as LayerState)?.wmLayer) {
      // An entry of a layer that no longer is (forward into it, or one from
      // before a reload): stepped over.
      this.travel(-1);
      return;
    }
    // Every layer above the entry reached is closed by the browser.
    const gone = this.stack.splice(at + 1);
    for (const e of gone.reverse()) {
      if (!e.open) continue;
      e.open = false;
      e.close();
    }
    this.sync();
  }

  private travel(delta: number): void {
    this.travelling = true;
    this.h.go(delta);
  }

  // Brings the history in line with the layers: entries of closed layers at
  // the top taken back, then the entries of layers opened meanwhile added.
  private sync(): void {
    if (this.travelling) return;
    // The top run of closed or not yet pushed layers.
    let from = this.stack.length;
    while (from > 0 && (!this.stack[from - 1].open || !this.stack[from - 1].pushed)) from--;
    const top = this.stack.slice(from);
    const taken = top.filter((e) => !e.open && e.pushed).length;
    // Closed layers that never reached the history simply go.
    for (const e of top) if (!e.open) this.stack.splice(this.stack.indexOf(e), 1);
    if (taken > 0) {
      this.landing = top.filter((e) => e.closeOnLanding);
      this.travel(-taken);
      return;
    }
    for (const e of top) {
      if (!e.open || e.pushed) continue;
      const cur = this.h.state;
      const base = cur && typeof cur === 'object' ? (cur as object) : {};
      this.h.pushState({ ...base, wmLayer: e.name, wmSeq: e.seq }, '');
      e.pushed = true;
    }
  }
}

let shared: LayerHistory | null = null;

// The page's one LayerHistory over window.history.
export function pageLayers(): LayerHistory {
  if (!shared) {
    const layers = new LayerHistory(history);
    addEventListener('popstate', (e) => layers.onPopState((e as PopStateEvent).state));
    shared = layers;
  }
  return shared;
}
