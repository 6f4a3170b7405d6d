import { describe, expect, it } from 'vitest';
import { commitTyping, emptyParts, fieldOf, fieldValue, looksLikeAddress, removeChip, typeInto } from './recipients';

describe('recipient chips', () => {
  it('reads a stored field back as chips and writes chips plus the typed entry', () => {
    const f = fieldOf('"Smith, Jo" <jo@example.test>; ann@example.test, ');
    expect(f).toEqual({ chips: ['"Smith, Jo" <jo@example.test>', 'ann@example.test'], typing: '' });
    expect(fieldValue(f)).toBe('"Smith, Jo" <jo@example.test>, ann@example.test');
    expect(fieldValue({ ...f, typing: ' bo ' })).toBe('"Smith, Jo" <jo@example.test>, ann@example.test, bo');
    expect(fieldValue(fieldOf(''))).toBe('');
  });

  it.each([
    // [typed text, chips after, text left in the input]
    ['ann@example.test', [], 'ann@example.test'],
    ['ann@example.test,', ['ann@example.test'], ''],
    ['ann@example.test; bo', ['ann@example.test'], 'bo'],
    ['a@x.test, b@x.test, c', ['a@x.test', 'b@x.test'], 'c'],
    // separators inside quotes or angle brackets do not commit
    ['"Smith,', [], '"Smith,'],
    ['"Smith, Jo" <jo@x.test>,', ['"Smith, Jo" <jo@x.test>'], ''],
    ['Jo <jo,', [], 'Jo <jo,'],
    // an address already there is not added twice (case and name aside)
    ['OLD@x.test, new@x.test,', ['old@x.test', 'new@x.test'], ''],
  ])('typing %j', (text, chips, typing) => {
    const start = text.startsWith('OLD') ? { chips: ['old@x.test'], typing: '' } : { chips: [], typing: '' };
    expect(typeInto(start, text)).toEqual({ chips, typing });
  });

  it('commits the typed entry or a completion, and removes a chip', () => {
    const f = { chips: ['a@x.test'], typing: 'b@x' };
    expect(commitTyping(f)).toEqual({ chips: ['a@x.test', 'b@x'], typing: '' });
    expect(commitTyping(f, 'Bo <b@x.test>')).toEqual({ chips: ['a@x.test', 'Bo <b@x.test>'], typing: '' });
    expect(commitTyping(f, 'A <A@X.TEST>')).toEqual({ chips: ['a@x.test'], typing: '' });
    expect(commitTyping({ chips: [], typing: '   ' })).toEqual({ chips: [], typing: '' });
    expect(removeChip({ chips: ['a', 'b', 'c'], typing: 't' }, 1)).toEqual({ chips: ['a', 'c'], typing: 't' });
  });

  it.each([
    ['ann@example.test', true],
    ['"Ann B" <ann@example.test>', true],
    ['ann@localhost', true],
    ['ann', false],
    ['ann@', false],
    ['@example.test', false],
    ['ann @example.test', false],
    ['ann@example..test', false],
    ['a@b@c', false],
  ])('looksLikeAddress(%j) = %s', (entry, ok) => {
    expect(looksLikeAddress(entry)).toBe(ok);
  });
});

describe('sending without subject or text', () => {
  it.each([
    ['Hello', 'Body', false, 0, null],
    ['', 'Body', false, 0, 'subject'],
    ['  ', 'Body', false, 0, 'subject'],
    ['Hello', ' \n ', false, 0, 'body'],
    ['Hello', '', true, 0, null],
    ['Hello', '', false, 1, null],
    ['', '', false, 0, 'both'],
    ['', '', false, 2, 'subject'],
  ] as const)('subject %j, text %j, image %s, %d attachments → %s', (subject, text, image, atts, want) => {
    expect(emptyParts(subject, text, image, atts)).toBe(want);
  });
});
