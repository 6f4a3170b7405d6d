// Sorting the inbox without moving mail: the screener (new senders held
// apart until the owner allows or blocks them) and splits (named inbox tabs
// defined by conditions on the message summaries). The server only keeps
// the owner's choices; they are evaluated here.
import type { MessageHeader } from './api';

export interface ScreenerConfig {
  enabled: boolean;
  approved: string[];
  screened: string[];
}

export interface SplitCond {
  field: string;
  op: string;
  value: string;
}

export interface Split {
  id: string;
  name: string;
  color: string;
  icon: string;
  match: 'any' | 'all' | string;
  conds: SplitCond[];
}

export interface LabelRef {
  id: string;
  name: string;
}

export type Lane = 'approved' | 'new' | 'screened';

export const SPLIT_FIELDS = ['from', 'to', 'subject', 'domain', 'category', 'label', 'unread', 'attachment'] as const;
export const SPLIT_OPS = ['contains', 'notcontains', 'is'] as const;

// The sender that counts: the first From address, lower case.
export function senderOf(m: Pick<MessageHeader, 'from'>): string {
  return (m.from?.[0]?.addr ?? '').trim().toLowerCase();
}

export function domainOf(addr: string): string {
  const at = addr.lastIndexOf('@');
  return at < 0 ? '' : addr.slice(at + 1);
}

// The lane of a message: with the screener off every message is approved;
// otherwise a screened-out address or domain wins over an approved one, and
// a sender on neither list is new.
export function laneOf(m: Pick<MessageHeader, 'from'>, c: ScreenerConfig | null): Lane {
  if (!c || !c.enabled) return 'approved';
  const s = senderOf(m);
  const keys = [s, `@${domainOf(s)}`];
  const has = (list: readonly string[]) => keys.some((k) => k !== '@' && list.includes(k));
  if (has(c.screened)) return 'screened';
  if (has(c.approved)) return 'approved';
  return 'new';
}

// The configuration after a decision on an entry (an address or "@domain"):
// it goes into one list and out of the other.
export function decide(c: ScreenerConfig, entry: string, allow: boolean): ScreenerConfig {
  const e = entry.trim().toLowerCase();
  const approved = c.approved.filter((x) => x !== e);
  const screened = c.screened.filter((x) => x !== e);
  if (e) (allow ? approved : screened).push(e);
  return { ...c, approved, screened };
}

const addrText = (a: { name: string; addr: string }) => `${a.name} ${a.addr}`.toLowerCase();

function condHolds(m: MessageHeader, c: SplitCond, labels: readonly LabelRef[]): boolean {
  const v = c.value.toLowerCase();
  const neg = c.op === 'notcontains';
  const test = (): boolean => {
    switch (c.field) {
      case 'unread':
        return !m.seen;
      case 'attachment':
        return m.hasAttachments;
      case 'label':
        return (m.labels ?? []).some((id) => {
          const l = labels.find((x) => x.id === id);
          return id.toLowerCase() === v || (!!l && l.name.toLowerCase() === v);
        });
      case 'category': {
        const cat = (m.category || 'primary').toLowerCase();
        return c.op === 'is' ? cat === v : cat.includes(v);
      }
      case 'domain':
        return domainOf(senderOf(m)).includes(v);
      case 'to':
        return (m.to ?? []).some((a) => addrText(a).includes(v));
      case 'subject': {
        const subj = (m.subject ?? '').toLowerCase();
        return c.op === 'is' ? subj.trim() === v.trim() : subj.includes(v);
      }
      default: {
        const f = m.from?.[0];
        return !!f && addrText(f).includes(v);
      }
    }
  };
  return neg ? !test() : test();
}

// Whether a message belongs to a split: none without conditions; "any"
// needs one true condition, anything else all of them.
export function splitMatches(m: MessageHeader, sp: Split, labels: readonly LabelRef[] = []): boolean {
  if (!sp.conds?.length) return false;
  return sp.match === 'any'
    ? sp.conds.some((c) => condHolds(m, c, labels))
    : sp.conds.every((c) => condHolds(m, c, labels));
}

// The inbox tab a message shows in: the first split it matches, or "" for
// the rest of the inbox.
export function splitOf(m: MessageHeader, splits: readonly Split[], labels: readonly LabelRef[] = []): string {
  return splits.find((sp) => splitMatches(m, sp, labels))?.id ?? '';
}

// A condition or split as the editor leaves it: complete, with the server's
// defaults for what is missing.
export function blankSplit(name = ''): Split {
  return { id: '', name, color: '', icon: '', match: 'all', conds: [{ field: 'from', op: 'contains', value: '' }] };
}

// What the editor sends: splits with a name, conditions with a value (the
// two yes/no fields need none).
export function cleanSplits(list: readonly Split[]): Split[] {
  return list
    .map((sp) => ({
      ...sp,
      name: sp.name.trim(),
      conds: sp.conds.filter((c) => c.field === 'unread' || c.field === 'attachment' || c.value.trim() !== ''),
    }))
    .filter((sp) => sp.name !== '');
}
