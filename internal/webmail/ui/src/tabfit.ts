// Which tabs fit a row of the given room, in order, with the rest behind a
// "More" button of moreWidth. The selected tab is always shown: its width is
// kept aside first, then the others are placed from the start while they
// fit. gap is the space between neighbours. Returns the indexes shown (in
// order) and those behind the button (in order).
export function fitTabs(
  widths: readonly number[],
  room: number,
  moreWidth: number,
  selected: number,
  gap = 0,
): { shown: number[]; more: number[] } {
  const all = widths.map((_, i) => i);
  const total = widths.reduce((a, w) => a + w, 0) + gap * Math.max(0, widths.length - 1);
  if (total <= room) return { shown: all, more: [] };
  const sel = selected >= 0 && selected < widths.length ? selected : -1;
  // Each placed item takes its width and one gap; the More button is placed too.
  let used = moreWidth + (sel >= 0 ? widths[sel] + gap : 0);
  const shown = sel >= 0 ? [sel] : [];
  for (const i of all) {
    if (i === sel) continue;
    if (used + widths[i] + gap > room) break;
    shown.push(i);
    used += widths[i] + gap;
  }
  shown.sort((a, b) => a - b);
  return { shown, more: all.filter((i) => !shown.includes(i)) };
}
