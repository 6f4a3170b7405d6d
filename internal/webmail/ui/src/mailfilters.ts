// The mailbox's server-side filters, sender lists and vacation reply as the
// editor handles them: the record /api/mailconfig keeps, the checks made
// before saving (so that a mistake shows at its field instead of the server
// silently dropping the rule), and the vacation preview.
import type { Key } from './i18n';

export interface MailCond {
  field: string;
  op: string;
  value: string;
}

export interface MailRule {
  match: string;
  conds: MailCond[];
  action: string;
  arg: string;
  stop: boolean;
}

export interface Vacation {
  enabled: boolean;
  subject: string;
  message: string;
  days: number;
  from: string;
  until: string;
}

export interface MailConfig {
  rules: MailRule[];
  vacation: Vacation | null;
  blocked: string[];
  allowed: string[];
}

export const RULE_FIELDS = ['from', 'to', 'cc', 'subject', 'any'] as const;
export const RULE_OPS = ['contains', 'notcontains', 'is', 'isnot'] as const;
export const RULE_ACTIONS = ['fileinto', 'redirect', 'seen', 'discard', 'keep'] as const;
export const MAX_RULES = 60;
export const MAX_CONDS = 10;

export const newRule = (): MailRule => ({ match: 'all', conds: [{ field: 'from', op: 'contains', value: '' }], action: 'fileinto', arg: '', stop: false });
export const newVacation = (): Vacation => ({ enabled: false, subject: '', message: '', days: 7, from: '', until: '' });

// Where a problem is: "rule.2.arg", "rule.0.cond.1", "vacation.until", "allowed".
export type FieldErrors = Record<string, Key>;

const DAY = /^\d{4}-\d{2}-\d{2}$/;
const bytes = (s: string) => new TextEncoder().encode(s).length;

// The problems that would make the server drop or cut something.
export function checkConfig(c: MailConfig): FieldErrors {
  const e: FieldErrors = {};
  if (c.rules.length > MAX_RULES) e.rules = 'fe_tooManyRules';
  c.rules.forEach((r, i) => {
    const at = `rule.${i}`;
    if (!r.conds.length) e[`${at}.conds`] = 'fe_noConds';
    if (r.conds.length > MAX_CONDS) e[`${at}.conds`] = 'fe_tooManyConds';
    r.conds.forEach((cd, j) => {
      const v = cd.value.trim();
      if (!v) e[`${at}.cond.${j}`] = 'fe_emptyValue';
      else if (bytes(v) > 200) e[`${at}.cond.${j}`] = 'fe_tooLong';
    });
    const arg = r.arg.trim();
    if (r.action === 'fileinto' && !arg) e[`${at}.arg`] = 'fe_noFolder';
    if (r.action === 'redirect' && !/^[^\s@"]+@[^\s@"]+$/.test(arg)) e[`${at}.arg`] = 'fe_badAddress';
    if (bytes(arg) > 200) e[`${at}.arg`] = 'fe_tooLong';
  });
  for (const which of ['allowed', 'blocked'] as const) {
    if (c[which].some((x) => /["\r\n]/.test(x))) e[which] = 'fe_quote';
    else if (c[which].some((x) => bytes(x.trim()) > 200)) e[which] = 'fe_tooLong';
    else if (c[which].filter((x) => x.trim()).length > 500) e[which] = 'fe_tooMany';
  }
  const v = c.vacation;
  if (v) {
    if (!Number.isInteger(v.days) || v.days < 1 || v.days > 90) e['vacation.days'] = 'fe_days';
    if (v.from && !DAY.test(v.from)) e['vacation.from'] = 'fe_date';
    if (v.until && !DAY.test(v.until)) e['vacation.until'] = 'fe_date';
    else if (v.from && v.until && DAY.test(v.from) && v.until < v.from) e['vacation.until'] = 'fe_untilBeforeFrom';
    if (v.enabled && !v.message.trim()) e['vacation.message'] = 'fe_noMessage';
    if (bytes(v.subject.trim()) > 200) e['vacation.subject'] = 'fe_tooLong';
    if (bytes(v.message) > 8000) e['vacation.message'] = 'fe_tooLong';
  }
  return e;
}

// The sender list typed one entry a line, as the server keeps it.
export function parseSenders(text: string): string[] {
  return text
    .split('\n')
    .map((x) => x.trim())
    .filter(Boolean);
}

// The record to send: trimmed texts; a vacation that was never switched on
// and says nothing is left out.
export function forSave(c: MailConfig): MailConfig {
  const v = c.vacation;
  const keepVacation = !!v && (v.enabled || v.message.trim() !== '' || v.subject.trim() !== '');
  return {
    rules: c.rules.map((r) => ({ ...r, arg: r.arg.trim(), conds: r.conds.map((x) => ({ ...x, value: x.value.trim() })) })),
    vacation: keepVacation && v ? { ...v, subject: v.subject.trim(), from: v.from.trim(), until: v.until.trim() } : null,
    blocked: c.blocked.map((x) => x.trim()).filter(Boolean),
    allowed: c.allowed.map((x) => x.trim()).filter(Boolean),
  };
}

// What the vacation reply will do, as the preview says it.
export interface VacationPreview {
  active: boolean;
  // Which sentence describes the dates.
  when: 'always' | 'from' | 'until' | 'between';
  from: string;
  until: string;
  days: number;
  subject: string;
  lines: string[];
}

export function previewVacation(v: Vacation): VacationPreview {
  const from = DAY.test(v.from.trim()) ? v.from.trim() : '';
  const until = DAY.test(v.until.trim()) ? v.until.trim() : '';
  return {
    active: v.enabled && v.message.trim() !== '',
    when: from && until ? 'between' : from ? 'from' : until ? 'until' : 'always',
    from,
    until,
    days: v.days < 1 ? 7 : Math.min(90, v.days),
    subject: v.subject.trim(),
    lines: v.message.replace(/\r\n/g, '\n').split('\n'),
  };
}

// Whether a rule can be run over the mail already in a folder.
export const runnable = (r: MailRule) => r.action !== 'keep' && r.action !== 'redirect';
