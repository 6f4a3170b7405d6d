import { describe, expect, it } from 'vitest';
import { dayMonthText, pluralCategory, timeText } from './datefmt';
import { LANGS } from './storage';

// The tables give what Intl gives, for every language, month and hour.
describe('dates without Intl', () => {
  const days: Date[] = [];
  for (let m = 0; m < 12; m++) for (const day of [1, 9, 10, 28]) days.push(new Date(2025, m, day, (m * 5 + day) % 24, (m * 7 + day) % 60));
  for (let h = 0; h < 24; h++) days.push(new Date(2026, 0, 15, h, h === 12 ? 0 : 59 - h));

  it.each([...LANGS])('%s: time, day and month, with the year', (l) => {
    const time = new Intl.DateTimeFormat(l, { hour: '2-digit', minute: '2-digit' });
    const dm = new Intl.DateTimeFormat(l, { day: 'numeric', month: 'short' });
    const dmy = new Intl.DateTimeFormat(l, { day: 'numeric', month: 'short', year: 'numeric' });
    const norm = (s: string) => s.replace(/[\u202f\u00a0]/g, ' ');
    for (const d of days) {
      expect(timeText(d, l)).toBe(norm(time.format(d)));
      expect(dayMonthText(d, l, false)).toBe(norm(dm.format(d)));
      expect(dayMonthText(d, l, true)).toBe(norm(dmy.format(d)));
    }
  });

  it.each([...LANGS])('%s: plural categories', (l) => {
    const rules = new Intl.PluralRules(l);
    for (const n of [...Array.from({ length: 230 }, (_, i) => i), 1001, 1011, 1021, 1112, 1.5, 0.1, 2.25]) {
      expect([n, pluralCategory(n, l)]).toEqual([n, rules.select(n)]);
    }
  });
});
