// Every text that depends on a count has a form for each plural category of
// its language, so no count falls back to a form of the wrong grammar.
import { describe, expect, it } from 'vitest';
import type { Dict, Plural } from './i18n';
import pl from './lang/pl';
import ru from './lang/ru';
import uk from './lang/uk';

const dicts: [string, Dict][] = [['ru', ru], ['uk', uk], ['pl', pl]];

describe('plural forms', () => {
  it.each(dicts)('%s: every plural text has each category of the language', (lang, dict) => {
    const cats = new Intl.PluralRules(lang).resolvedOptions().pluralCategories.filter((c) => c !== 'other');
    const missing: string[] = [];
    let plurals = 0;
    for (const [key, text] of Object.entries(dict)) {
      if (typeof text !== 'object' || !text) continue;
      plurals++;
      for (const c of cats) if (!(c in (text as Plural))) missing.push(`${key}.${c}`);
    }
    expect(plurals).toBeGreaterThan(5);
    expect(missing).toEqual([]);
  });
});
