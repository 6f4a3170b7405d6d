// The colour pairs of the style sheet meet the WCAG AA contrast ratios in
// the light and both dark palettes: 4.5:1 for text, 3:1 for focus rings and
// other marks that carry meaning.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const css = readFileSync(new URL('./styles.css', import.meta.url), 'utf8');

// Every block of the selector, in order (a later one adds to or overrides
// an earlier one, as in the cascade). Only a selector that begins its line
// counts: ".x {" must not pick up ":root[data-theme='dark'] .x {".
function palette(selector: string): Record<string, string> {
  const vars: Record<string, string> = {};
  const starts = (at: number) => /^\s*$/.test(css.slice(css.lastIndexOf('\n', at - 1) + 1, at));
  let found = false;
  for (let at = css.indexOf(`${selector} {`); at >= 0; at = css.indexOf(`${selector} {`, at + 1)) {
    if (!starts(at)) continue;
    found = true;
    const body = css.slice(at, css.indexOf('}', at));
    for (const m of body.matchAll(/--([a-z0-9-]+):\s*(#[0-9a-f]{6})\s*;/gi)) vars[m[1]] = m[2].toLowerCase();
  }
  if (!found) throw new Error(`no block ${selector}`);
  return vars;
}

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrast(a: string, b: string): number {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

const TEXT: [string, string][] = [
  ['text', 'bg'], ['text', 'surface'], ['text', 'surface-2'], ['text', 'accent-soft'],
  ['muted', 'bg'], ['muted', 'surface'], ['muted', 'surface-2'], ['muted', 'accent-soft'],
  ['unread', 'surface'], ['unread', 'accent-soft'],
  ['accent', 'bg'], ['accent', 'surface'], ['accent', 'surface-2'],
  ['on-accent', 'accent'], ['on-accent', 'accent-strong'], ['on-accent', 'danger'],
  ['danger', 'surface'], ['danger', 'surface-2'],
  ['warn-text', 'warn-bg'], ['ok-text', 'ok-bg'], ['bad-text', 'bad-bg'],
  ['toast-text', 'toast-bg'], ['toast-text', 'toast-error-bg'], ['toast-action', 'toast-bg'],
];
const MARKS: [string, string][] = [
  ['focus', 'bg'], ['focus', 'surface'], ['focus', 'surface-2'], ['focus', 'accent-soft'],
  ['accent', 'accent-soft'],
  ['star', 'surface'], ['star', 'accent-soft'],
  // the focus ring inside a toast is drawn in the toast's text colour
  ['toast-text', 'toast-bg'], ['toast-text', 'toast-error-bg'],
  // insights: chart bars and the two busiest heat-map shades on the dialog
  // and on the stat cards
  ['chart-in', 'surface'], ['chart-out', 'surface'], ['chart-in', 'surface-2'], ['chart-out', 'surface-2'],
  ['heat-3', 'surface'], ['heat-4', 'surface'], ['heat-4', 'surface-2'],
];

describe('palette contrast', () => {
  it('computes ratios as WCAG defines them', () => {
    expect(contrast('#000000', '#ffffff')).toBeCloseTo(21, 5);
    expect(contrast('#777777', '#ffffff')).toBeCloseTo(4.48, 2);
  });

  // The dark blocks override the light one; what they leave out is shared.
  const light = palette(':root');
  const palettes = {
    light,
    dark: { ...light, ...palette(":root[data-theme='dark']") },
    'system dark': { ...light, ...palette(':root:not([data-theme])') },
  };

  it('defines the same colours in the two dark blocks', () => {
    expect(palettes['system dark']).toEqual(palettes.dark);
  });

  for (const [name, p] of Object.entries(palettes)) {
    it(`${name}: text pairs reach 4.5:1 and marks 3:1`, () => {
      const fails: string[] = [];
      for (const [need, pairs] of [[4.5, TEXT], [3, MARKS]] as const)
        for (const [fg, bg] of pairs) {
          expect(p[fg], `--${fg}`).toBeDefined();
          expect(p[bg], `--${bg}`).toBeDefined();
          const r = contrast(p[fg], p[bg]);
          if (r < need) fails.push(`${fg} on ${bg}: ${r.toFixed(2)}`);
        }
      expect(fails).toEqual([]);
    });
  }
});

describe('label chips', () => {
  it('the text on every offered label colour is readable', async () => {
    const { LABEL_COLORS, chipText } = await import('./hooks/useLabels');
    for (const c of LABEL_COLORS) expect(contrast(chipText(c), c), c).toBeGreaterThanOrEqual(4.5);
  });

  it.each([
    ['#ffff00', '#000000'],
    ['#000080', '#ffffff'],
    ['#f0f0f0', '#000000'],
    ['not a colour', '#ffffff'],
  ])('a chip of %s gets %s text', async (bg, want) => {
    const { chipText } = await import('./hooks/useLabels');
    expect(chipText(bg)).toBe(want);
  });
});

// The assistant's answer panel has colours of its own over each palette.
describe('assistant panel contrast', () => {
  const light = palette(':root');
  const dark = { ...light, ...palette(":root[data-theme='dark']") };
  const systemDark = { ...light, ...palette(':root:not([data-theme])') };
  const panels = {
    light: { ...light, ...palette('.ai-panel') },
    dark: { ...dark, ...palette(":root[data-theme='dark'] .ai-panel") },
    'system dark': { ...systemDark, ...palette(':root:not([data-theme]) .ai-panel') },
  };

  it('defines the same panel colours in the two dark blocks', () => {
    expect(palette(':root:not([data-theme]) .ai-panel')).toEqual(palette(":root[data-theme='dark'] .ai-panel"));
  });

  const pairs: [string, string, number][] = [
    ['ai-text', 'ai-bg', 4.5],
    ['ai-mark', 'ai-bg', 3],
    ['ai-mark', 'surface', 3],
    ['focus', 'ai-bg', 3],
    ['danger', 'surface', 4.5],
  ];
  for (const [name, p] of Object.entries(panels)) {
    it.each(pairs)(`${name}: --%s on --%s reaches %d:1`, (fg, bg, need) => {
      expect(p[fg], `--${fg}`).toBeDefined();
      expect(p[bg], `--${bg}`).toBeDefined();
      expect(contrast(p[fg], p[bg])).toBeGreaterThanOrEqual(need);
    });
  }
});
