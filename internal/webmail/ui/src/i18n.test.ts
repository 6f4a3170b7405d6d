import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Each test starts with the module as a fresh page has it: English only.
let i18n: typeof import('./i18n');
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(async () => {
  vi.resetModules();
  i18n = await import('./i18n');
});

afterEach(() => {
  vi.doUnmock('./lang/ru');
  vi.doUnmock('./lang/uk');
});

describe('the first screen', () => {
  it('renders at once in English', () => {
    const shown: string[] = [];
    i18n.startIn('en', () => shown.push(i18n.t('signIn')));
    expect(shown).toEqual(['Sign in']);
  });

  it('waits for another language\'s texts, then renders in them alone', async () => {
    const ru = (await import('./lang/ru')).default;
    const shown: string[] = [];
    const started = i18n.startIn('ru', () => shown.push(`${i18n.language()} ${i18n.t('signIn')} ${i18n.t('loading')}`));
    expect(shown).toEqual([]);
    await started;
    expect(shown).toEqual([`ru ${ru.signIn} ${ru.loading}`]);
  });

  it('renders in English when the texts cannot be loaded', async () => {
    vi.doMock('./lang/uk', () => {
      throw new TypeError('Failed to fetch dynamically imported module');
    });
    const shown: string[] = [];
    await i18n.startIn('uk', () => shown.push(`${i18n.language()} ${i18n.t('signIn')}`));
    expect(shown).toEqual(['en Sign in']);

    // The next choice of the language tries again.
    vi.doUnmock('./lang/uk');
    await i18n.setLanguage('uk');
    expect(i18n.language()).toBe('uk');
  });
});

describe('loading on demand', () => {
  it('a dictionary loads only when its language is chosen, and once', async () => {
    let loads = 0;
    vi.doMock('./lang/ru', () => {
      loads++;
      return { default: { signIn: 'Войти' } };
    });
    vi.resetModules();
    i18n = await import('./i18n');
    expect(loads).toBe(0);
    await i18n.setLanguage('ru');
    await i18n.setLanguage('en');
    await i18n.setLanguage('ru');
    expect(loads).toBe(1);
    expect(i18n.t('signIn')).toBe('Войти');
    // Keys a dictionary leaves out are English.
    expect(i18n.t('signOut')).toBe('Sign out');
  });

  it('the texts stay in the language before until the next has loaded', async () => {
    const pl = (await import('./lang/pl')).default;
    const ru = (await import('./lang/ru')).default;
    await i18n.setLanguage('pl');
    const switching = i18n.setLanguage('ru');
    expect([i18n.language(), i18n.t('signIn')]).toEqual(['pl', pl.signIn]);
    await switching;
    expect([i18n.language(), i18n.t('signIn')]).toEqual(['ru', ru.signIn]);
  });

  it.each<[string, ('en' | 'ru' | 'uk' | 'pl')[], string]>([
    ['two languages', ['ru', 'pl'], 'pl'],
    ['a language, then English', ['uk', 'en'], 'en'],
    ['back to the first', ['ru', 'pl', 'ru'], 'ru'],
  ])('the last choice wins when %s are chosen quickly', async (_, order, last) => {
    await Promise.all(order.map((l) => i18n.setLanguage(l)));
    await settle();
    expect(i18n.language()).toBe(last);
  });
});

describe('dictionaries', () => {
  const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

  it.each(['ru', 'uk', 'pl'] as const)('%s has the placeholders of the English texts', async (lang) => {
    const dict = (await import(`./lang/${lang}.ts`)).default as Record<string, string | object>;
    await i18n.setLanguage('en');
    // Every form of a plural text has them.
    const forms = (v: string | object) => (typeof v === 'string' ? [v] : (Object.values(v) as string[]));
    const wrong = Object.entries(dict)
      .filter(([k, v]) =>
        forms(v).some((f) => placeholders(f).join() !== placeholders(i18n.t(k as Parameters<typeof i18n.t>[0])).join()),
      )
      .map(([k]) => k);
    expect(Object.keys(dict).length).toBeGreaterThan(200);
    expect(wrong).toEqual([]);
  });
});

describe('plural forms', () => {
  // Each count with the form expected in each language.
  it.each([
    ['en', [[1, '1 message'], [0, '0 messages'], [2, '2 messages'], [21, '21 messages']]],
    ['ru', [[1, '1 письмо'], [2, '2 письма'], [4, '4 письма'], [5, '5 писем'], [11, '11 писем'], [21, '21 письмо'], [22, '22 письма'], [0, '0 писем'], [112, '112 писем']]],
    ['uk', [[1, '1 лист'], [3, '3 листи'], [5, '5 листів'], [21, '21 лист'], [14, '14 листів']]],
    ['pl', [[1, '1 wiadomość'], [2, '2 wiadomości'], [5, '5 wiadomości'], [22, '22 wiadomości'], [12, '12 wiadomości']]],
  ] as const)('%s picks the form of each count', async (lang, cases) => {
    await i18n.setLanguage(lang);
    for (const [n, want] of cases) expect(i18n.t('messagesInThread', { n })).toBe(want);
  });

  it('new-mail notices agree with the count in Russian and Polish', async () => {
    await i18n.setLanguage('ru');
    expect([1, 3, 7].map((n) => i18n.t('newMail', { n }))).toEqual(['1 новое письмо', '3 новых письма', '7 новых писем']);
    await i18n.setLanguage('pl');
    expect([1, 3, 7].map((n) => i18n.t('newMail', { n }))).toEqual(['1 nowa wiadomość', '3 nowe wiadomości', '7 nowych wiadomości']);
  });

  it('a form left out falls back to "other"', () => {
    expect(i18n.pluralForm({ other: '{n} x' }, 1, 'ru')).toBe('{n} x');
    expect(i18n.pluralForm({ one: 'one', other: 'many' }, 1, 'en')).toBe('one');
  });

  it('every plural text of every language has an "other" form and the {n} in each form', async () => {
    for (const lang of ['en', 'ru', 'uk', 'pl'] as const) {
      const dict = lang === 'en' ? null : (await import(`./lang/${lang}.ts`)).default;
      await i18n.setLanguage(lang);
      for (const [key, text] of Object.entries(dict ?? {})) {
        if (typeof text === 'string') continue;
        expect(typeof (text as { other?: unknown }).other, `${lang} ${key}`).toBe('string');
        for (const form of Object.values(text as object)) expect(form, `${lang} ${key}`).toContain('{n}');
      }
    }
  });
});

