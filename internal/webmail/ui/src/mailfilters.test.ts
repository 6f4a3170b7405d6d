import { describe, expect, it } from 'vitest';
import { checkConfig, forSave, newRule, newVacation, parseSenders, previewVacation, runnable, type MailConfig, type MailRule } from './mailfilters';

const rule = (over: Partial<MailRule> = {}): MailRule => ({ ...newRule(), conds: [{ field: 'subject', op: 'contains', value: 'x' }], arg: 'Box', ...over });
const cfg = (over: Partial<MailConfig> = {}): MailConfig => ({ rules: [], vacation: null, blocked: [], allowed: [], ...over });

describe('checks before saving', () => {
  it.each<[string, MailConfig, Record<string, string>]>([
    ['a complete rule', cfg({ rules: [rule()] }), {}],
    ['a rule without conditions', cfg({ rules: [rule({ conds: [] })] }), { 'rule.0.conds': 'fe_noConds' }],
    ['eleven conditions', cfg({ rules: [rule({ conds: Array(11).fill({ field: 'to', op: 'is', value: 'a' }) })] }), { 'rule.0.conds': 'fe_tooManyConds' }],
    ['a blank condition value', cfg({ rules: [rule(), rule({ conds: [{ field: 'to', op: 'is', value: ' ' }] })] }), { 'rule.1.cond.0': 'fe_emptyValue' }],
    ['a value over 200 bytes', cfg({ rules: [rule({ conds: [{ field: 'to', op: 'is', value: 'ж'.repeat(101) }] })] }), { 'rule.0.cond.0': 'fe_tooLong' }],
    ['file into nowhere', cfg({ rules: [rule({ arg: '  ' })] }), { 'rule.0.arg': 'fe_noFolder' }],
    ['redirect to a non-address', cfg({ rules: [rule({ action: 'redirect', arg: 'bob' })] }), { 'rule.0.arg': 'fe_badAddress' }],
    ['redirect to an address', cfg({ rules: [rule({ action: 'redirect', arg: 'bob@x.test' })] }), {}],
    ['discard needs no argument', cfg({ rules: [rule({ action: 'discard', arg: '' })] }), {}],
    ['61 rules', cfg({ rules: Array(61).fill(rule()) }), { rules: 'fe_tooManyRules' }],
    ['a sender with a quote', cfg({ blocked: ['a"b@x.test'] }), { blocked: 'fe_quote' }],
    ['501 allowed senders', cfg({ allowed: Array.from({ length: 501 }, (_, i) => `u${i}@x.test`) }), { allowed: 'fe_tooMany' }],
    ['vacation days 0', cfg({ vacation: { ...newVacation(), days: 0 } }), { 'vacation.days': 'fe_days' }],
    ['vacation days 91', cfg({ vacation: { ...newVacation(), days: 91 } }), { 'vacation.days': 'fe_days' }],
    ['vacation on without a message', cfg({ vacation: { ...newVacation(), enabled: true, message: ' \n' } }), { 'vacation.message': 'fe_noMessage' }],
    ['vacation ending before it starts', cfg({ vacation: { ...newVacation(), from: '2026-07-10', until: '2026-07-01' } }), { 'vacation.until': 'fe_untilBeforeFrom' }],
    ['vacation with a bad date', cfg({ vacation: { ...newVacation(), from: '10.07.2026' } }), { 'vacation.from': 'fe_date' }],
    ['vacation on one day', cfg({ vacation: { ...newVacation(), enabled: true, message: 'Away', from: '2026-07-01', until: '2026-07-01' } }), {}],
  ])('%s', (_, c, want) => {
    expect(checkConfig(c)).toEqual(want);
  });
});

describe('the record sent', () => {
  it('trims texts and leaves out an untouched vacation', () => {
    const out = forSave(
      cfg({
        rules: [rule({ arg: ' Box ', conds: [{ field: 'from', op: 'is', value: ' a@x.test ' }] })],
        vacation: newVacation(),
        blocked: [' spam.test ', ''],
        allowed: parseSenders(' friend@x.test \n\n boss@y.test'),
      }),
    );
    expect(out).toEqual({
      rules: [{ match: 'all', conds: [{ field: 'from', op: 'is', value: 'a@x.test' }], action: 'fileinto', arg: 'Box', stop: false }],
      vacation: null,
      blocked: ['spam.test'],
      allowed: ['friend@x.test', 'boss@y.test'],
    });
  });

  it('keeps a switched-off vacation that has a text', () => {
    const v = { ...newVacation(), message: 'Back on Monday.\n' };
    expect(forSave(cfg({ vacation: v })).vacation).toEqual(v);
  });

  it('run on a folder only for actions that make sense on old mail', () => {
    expect(['fileinto', 'seen', 'discard', 'keep', 'redirect'].filter((a) => runnable(rule({ action: a })))).toEqual(['fileinto', 'seen', 'discard']);
  });
});

describe('vacation preview', () => {
  it.each<[string, string, string, string]>([
    ['', '', 'always', ''],
    ['2026-07-01', '', 'from', '2026-07-01'],
    ['', '2026-07-09', 'until', ''],
    ['2026-07-01', '2026-07-09', 'between', '2026-07-01'],
    ['July', '2026-07-09', 'until', ''],
  ])('from %j until %j: %s', (from, until, when, shownFrom) => {
    const p = previewVacation({ ...newVacation(), from, until });
    expect(p.when).toBe(when);
    expect(p.from).toBe(shownFrom);
  });

  it('shows the lines, the subject and whether it will be sent', () => {
    const p = previewVacation({ ...newVacation(), enabled: true, subject: ' Away ', message: 'Hi,\r\n.\r\nBye', days: 0 });
    expect(p).toMatchObject({ active: true, subject: 'Away', lines: ['Hi,', '.', 'Bye'], days: 7 });
    expect(previewVacation({ ...newVacation(), enabled: true, message: '   ' }).active).toBe(false);
  });
});
