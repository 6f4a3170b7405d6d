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
    const dict = (await import(`./lang/${lang}.ts`)).default as Record<string, string>;
    await i18n.setLanguage('en');
    const wrong = Object.entries(dict)
      .filter(([k, v]) => placeholders(v).join() !== placeholders(i18n.t(k as Parameters<typeof i18n.t>[0])).join())
      .map(([k]) => k);
    expect(Object.keys(dict).length).toBeGreaterThan(200);
    expect(wrong).toEqual([]);
  });
});
