import { describe, expect, it } from 'vitest';
import { LayerHistory, type HistoryLike } from './layers';

// A browser history: entries and a position; go() lands later, when the
// test lets it (land()), and then fires popstate as a browser does.
class FakeHistory implements HistoryLike {
  entries: unknown[] = [{ base: true }];
  at = 0;
  private queued: number[] = [];
  onPop: (state: unknown) => void = () => {};
  get state() {
    return this.entries[this.at];
  }
  pushState(state: unknown) {
    this.entries.splice(this.at + 1, Infinity, state);
    this.at++;
  }
  go(delta: number) {
    this.queued.push(delta);
  }
  // Lands every queued traversal, and the ones they start, in order.
  land() {
    while (this.queued.length) {
      const d = this.queued.shift()!;
      const to = Math.max(0, Math.min(this.entries.length - 1, this.at + d));
      if (to === this.at) continue;
      this.at = to;
      this.onPop(this.state);
    }
  }
  // The browser's back or forward button.
  press(delta: -1 | 1) {
    this.go(delta);
    this.land();
  }
  names() {
    return this.entries.slice(0, this.at + 1).map((e) => (e as { wmLayer?: string }).wmLayer ?? 'base');
  }
}

function setup() {
  const h = new FakeHistory();
  const layers = new LayerHistory(h, 100);
  h.onPop = (s) => layers.onPopState(s);
  const closed: string[] = [];
  const open = (name: string) => layers.open(name, () => closed.push(name));
  return { h, layers, closed, open };
}

describe('layers in the history', () => {
  it('a folder picked in the drawer over an open message takes both entries back', () => {
    const { h, layers, closed, open } = setup();
    const message = open('message');
    const drawer = open('drawer');
    expect(h.names()).toEqual(['base', 'message', 'drawer']);
    // The drawer closes through the page, and the folder change closes the
    // message before the history has moved.
    layers.back(drawer);
    layers.close(message);
    h.land();
    expect(closed).toEqual(['drawer']);
    expect(h.names()).toEqual(['base']);
    expect(layers.layers).toEqual([]);

    // A message of the new folder: the browser's back closes it and stops
    // at the list, with no entry of the old message left.
    open('message');
    expect(h.names()).toEqual(['base', 'message']);
    h.press(-1);
    expect(closed).toEqual(['drawer', 'message']);
    expect(h.names()).toEqual(['base']);
  });

  it('the browser back button closes the top layer only', () => {
    const { h, closed, open, layers } = setup();
    open('message');
    open('drawer');
    h.press(-1);
    expect(closed).toEqual(['drawer']);
    expect(layers.layers.map((l) => l.name)).toEqual(['message']);
    h.press(-1);
    expect(closed).toEqual(['drawer', 'message']);
    expect(h.names()).toEqual(['base']);
  });

  it('the page back closes the layer once the history has gone back', () => {
    const { h, layers, closed, open } = setup();
    const message = open('message');
    layers.back(message);
    expect(closed).toEqual([]);
    h.land();
    expect(closed).toEqual(['message']);
    expect(h.names()).toEqual(['base']);
  });

  it('an entry under a layer that stays open is stepped over by the back button', () => {
    const { h, layers, closed, open } = setup();
    const message = open('message');
    open('drawer');
    layers.close(message);
    h.land();
    expect(h.names()).toEqual(['base', 'message', 'drawer']);
    h.press(-1);
    // The drawer closed, the dead message entry left in the same press.
    expect(closed).toEqual(['drawer']);
    expect(h.names()).toEqual(['base']);
  });

  it('a layer opened while the history moves gets its entry after landing', () => {
    const { h, layers, open } = setup();
    const first = open('message');
    layers.close(first);
    open('message');
    expect(h.names()).toEqual(['base', 'message']);
    h.land();
    expect(h.names()).toEqual(['base', 'message']);
    expect(h.at).toBe(1);
    expect((h.state as { wmSeq: number }).wmSeq).toBe(102);
  });

  it('forward into the entry of a closed layer goes back again', () => {
    const { h, layers, closed, open } = setup();
    const message = open('message');
    layers.close(message);
    h.land();
    h.press(1);
    expect(h.names()).toEqual(['base']);
    expect(closed).toEqual([]);
  });
});
