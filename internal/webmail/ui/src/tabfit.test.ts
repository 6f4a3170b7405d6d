import { describe, expect, it } from 'vitest';
import { fitTabs } from './tabfit';

describe('fitTabs', () => {
  // Five tabs of 80 px; a More button of 60 px; no gap unless named.
  const five = [80, 80, 80, 80, 80];
  it.each([
    // [room, selected, gap, shown, more]
    [400, 0, 0, [0, 1, 2, 3, 4], []],
    [500, 4, 0, [0, 1, 2, 3, 4], []],
    // 399 px: four tabs would need 320 + 60 = 380 ≤ 399: four shown
    [399, 0, 0, [0, 1, 2, 3], [4]],
    [300, 0, 0, [0, 1, 2], [3, 4]],
    // the selected tab behind the cut keeps its place and pushes one out
    [300, 4, 0, [0, 1, 4], [2, 3]],
    [300, 2, 0, [0, 1, 2], [3, 4]],
    // gaps count between neighbours and before the More button
    [410, 0, 4, [0, 1, 2, 3], [4]],
    [380, 0, 10, [0, 1, 2], [3, 4]],
    // no room at all: the selected tab still shows
    [50, 3, 0, [3], [0, 1, 2, 4]],
  ])('room %d, selected %d, gap %d', (room, selected, gap, shown, more) => {
    const r = fitTabs(five, room, 60, selected, gap);
    expect(r).toEqual({ shown, more });
    // every tab is in exactly one of the two
    expect([...r.shown, ...r.more].sort()).toEqual([0, 1, 2, 3, 4]);
  });

  it('fits tabs of different widths by their own width', () => {
    // Primary, Social, Promotions, Updates, Forums at one font
    const w = [70, 62, 100, 72, 66];
    expect(fitTabs(w, 300, 64, 0)).toEqual({ shown: [0, 1, 2], more: [3, 4] });
    expect(fitTabs(w, 300, 64, 4)).toEqual({ shown: [0, 1, 4], more: [2, 3] });
    expect(fitTabs(w, 370, 64, 0)).toEqual({ shown: [0, 1, 2, 3, 4], more: [] });
  });
});
