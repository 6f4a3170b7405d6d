import { describe, expect, it } from 'vitest';
import { addressOf, completions, contactMatches, contactName, countCards, davAddress, newContact, type Contact } from './contacts';

const c = (over: Partial<Contact>): Contact => ({ ...newContact(), emails: [], ...over });
const ann = c({ display: 'Ann Lee', first: 'Ann', last: 'Lee', emails: [{ label: 'work', value: 'ann@shop.test' }, { label: '', value: 'a.lee@home.test' }], org: 'Shop' });
const bob = c({ first: 'Bob', last: 'Stone', emails: [{ label: '', value: 'bob@x.test' }], phones: [{ label: 'cell', value: '+48 600 100 200' }] });
const quoted = c({ display: 'Lee, Carol', emails: [{ label: '', value: 'carol@y.test' }] });
const nameless = c({ emails: [{ label: '', value: 'dan@z.test' }] });

describe('names and search', () => {
  it.each<[Contact, string]>([
    [ann, 'Ann Lee'],
    [bob, 'Bob Stone'],
    [nameless, 'dan@z.test'],
    [c({}), ''],
  ])('%#: listed as %j', (x, want) => expect(contactName(x)).toBe(want));

  it.each<[string, string[]]>([
    ['lee', ['Ann Lee', 'Lee, Carol']],
    ['ann shop', ['Ann Lee']],
    ['600 100', ['Bob Stone']],
    ['HOME.TEST', ['Ann Lee']],
    ['nobody', []],
  ])('query %j', (q, want) => {
    expect([ann, bob, quoted, nameless].filter((x) => contactMatches(x, q)).map(contactName)).toEqual(want);
  });
});

describe('recipient completion', () => {
  it.each<[string, string[], string[]]>([
    ['an', [], ['Ann Lee <ann@shop.test>', 'Ann Lee <a.lee@home.test>']],
    ['lee', [], ['Ann Lee <ann@shop.test>', 'Ann Lee <a.lee@home.test>', '"Lee, Carol" <carol@y.test>']],
    ['bo', ['Robert <BOB@x.test>', 'bonnie@w.test'], ['Bob Stone <bob@x.test>', 'bonnie@w.test']],
    ['dan', [], ['dan@z.test']],
    ['zz', ['zz@q.test'], ['zz@q.test']],
    ['  ', ['a@b.test'], []],
  ])('typed %j', (typed, recent, want) => {
    expect(completions([bob, quoted, ann, nameless], recent, typed)).toEqual(want);
  });

  it('keeps at most max entries, contacts first', () => {
    const many = Array.from({ length: 5 }, (_, i) => c({ display: `Sam ${i}`, emails: [{ label: '', value: `sam${i}@x.test` }] }));
    const got = completions(many, ['sam9@x.test', 'sammy@y.test'], 'sam', 6);
    expect(got).toHaveLength(6);
    expect(got[5]).toBe('sam9@x.test');
  });

  it.each([
    ['Ann <ANN@x.test>', 'ann@x.test'],
    ['bob@x.test', 'bob@x.test'],
  ])('address of %j', (r, a) => expect(addressOf(r)).toBe(a));
});

describe('exchange', () => {
  it('counts the cards of a file', () => {
    expect(countCards('BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\nbegin:vcard\nFN:B\nEND:VCARD\n')).toBe(2);
    expect(countCards('nothing here')).toBe(0);
  });

  it('gives the address book address of the mailbox', () => {
    expect(davAddress('https://mail.example.test', 'Ann@Example.test')).toBe('https://mail.example.test/dav/ann@example.test/addressbooks/default/');
  });
});
