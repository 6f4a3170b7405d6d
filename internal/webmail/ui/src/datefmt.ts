// List dates and plural forms of the four interface languages from small
// tables, without Intl: building the first Intl.DateTimeFormat or
// Intl.PluralRules of a page loads the ICU locale data, about 100 ms of main
// thread in a fresh renderer, right when the first list is due. The output
// is the same as Intl's for these languages (checked in datefmt.test.ts).
import type { Lang } from './storage';

const MONTHS: Record<Lang, readonly string[]> = {
  en: ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'],
  // genitive short forms, as a day number takes them
  ru: ['янв.', 'февр.', 'мар.', 'апр.', 'мая', 'июн.', 'июл.', 'авг.', 'сент.', 'окт.', 'нояб.', 'дек.'],
  uk: ['січ.', 'лют.', 'бер.', 'квіт.', 'трав.', 'черв.', 'лип.', 'серп.', 'вер.', 'жовт.', 'лист.', 'груд.'],
  pl: ['sty', 'lut', 'mar', 'kwi', 'maj', 'cze', 'lip', 'sie', 'wrz', 'paź', 'lis', 'gru'],
};
const YEAR_MARK: Record<Lang, string> = { en: '', ru: ' г.', uk: ' р.', pl: '' };

const pad = (n: number) => (n < 10 ? `0${n}` : String(n));

export function isTableLang(l: string): l is Lang {
  return l === 'en' || l === 'ru' || l === 'uk' || l === 'pl';
}

// Hours and minutes, two digits each; English on a 12-hour clock.
export function timeText(d: Date, l: Lang): string {
  const h = d.getHours();
  const m = pad(d.getMinutes());
  if (l === 'en') return `${pad(h % 12 || 12)}:${m} ${h < 12 ? 'AM' : 'PM'}`;
  return `${pad(h)}:${m}`;
}

export function dayMonthText(d: Date, l: Lang, withYear: boolean): string {
  const day = d.getDate();
  const mon = MONTHS[l][d.getMonth()];
  if (l === 'en') return withYear ? `${mon} ${day}, ${d.getFullYear()}` : `${mon} ${day}`;
  return withYear ? `${day} ${mon} ${d.getFullYear()}${YEAR_MARK[l]}` : `${day} ${mon}`;
}

export type PluralCategory = 'zero' | 'one' | 'two' | 'few' | 'many' | 'other';

// The plural category of a count (the languages' CLDR cardinal rules).
export function pluralCategory(n: number, l: Lang): PluralCategory {
  if (!Number.isInteger(n)) return 'other';
  const abs = Math.abs(n);
  const d10 = abs % 10;
  const d100 = abs % 100;
  switch (l) {
    case 'en':
      return abs === 1 ? 'one' : 'other';
    case 'pl':
      if (abs === 1) return 'one';
      return d10 >= 2 && d10 <= 4 && (d100 < 12 || d100 > 14) ? 'few' : 'many';
    case 'ru':
    case 'uk':
      if (d10 === 1 && d100 !== 11) return 'one';
      return d10 >= 2 && d10 <= 4 && (d100 < 12 || d100 > 14) ? 'few' : 'many';
  }
}
