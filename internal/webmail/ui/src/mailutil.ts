// Pure rules of the mail screens: window title, new-mail notices, date
// groups, sorting, category tabs.
import type { Addr, Folder, MessageHeader } from './api';
import { language, t } from './i18n';
import { CATEGORIES, type Category, type Sort } from './storage';
import { dayMonthText, isTableLang, timeText } from './datefmt';

export const APP_TITLE = 'Kestrune Mail';

export function inboxUnread(folders: readonly Folder[]): number {
  return folders.find((f) => f.special === 'inbox')?.unread ?? 0;
}

export function windowTitle(unread: number): string {
  return unread > 0 ? `(${unread}) ${APP_TITLE}` : APP_TITLE;
}

// How many new messages to announce when the inbox's unread count moves
// from prev to now (0: nothing to announce). The first count of a page
// (prev null) announces nothing.
export function newMailCount(prev: number | null, now: number): number {
  if (prev === null) return 0;
  return now > prev ? now - prev : 0;
}

export function newMailText(n: number): string {
  return `${n} new message${n > 1 ? 's' : ''}`;
}

export type DateGroup = 'today' | 'yesterday' | 'thisWeek' | 'thisMonth' | 'older';

function startOfDay(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// The heading a message's date falls under, in the viewer's local time.
export function dateGroup(unixSeconds: number, now: Date): DateGroup {
  const t = unixSeconds * 1000;
  const today = startOfDay(now);
  if (t >= today) return 'today';
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1).getTime();
  if (t >= yesterday) return 'yesterday';
  const weekday = (now.getDay() + 6) % 7; // Monday first
  const weekStart = new Date(now.getFullYear(), now.getMonth(), now.getDate() - weekday).getTime();
  if (t >= weekStart) return 'thisWeek';
  const monthStart = new Date(now.getFullYear(), now.getMonth(), 1).getTime();
  if (t >= monthStart) return 'thisMonth';
  return 'older';
}

// Date formats by locale and kind. Building an Intl.DateTimeFormat costs far
// more than using one (toLocaleDateString with options builds one per call,
// a long list took tens of milliseconds), so each is built once.
const DATE_KINDS = {
  time: { hour: '2-digit', minute: '2-digit' },
  dayMonth: { day: 'numeric', month: 'short' },
  dayMonthYear: { day: 'numeric', month: 'short', year: 'numeric' },
  full: { dateStyle: 'full', timeStyle: 'short' },
} as const satisfies Record<string, Intl.DateTimeFormatOptions>;
const formats = new Map<string, Intl.DateTimeFormat>();

export function dateFormat(locale: string, kind: keyof typeof DATE_KINDS): Intl.DateTimeFormat {
  const key = `${locale}\u0000${kind}`;
  let f = formats.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, DATE_KINDS[kind]);
    formats.set(key, f);
  }
  return f;
}

// Builds the formats the list and the reader use ahead of need: the first
// one loads the locale's data, best done once the first list is on screen
// (the interface languages' list dates need none).
export function warmDateFormats(locale: string): void {
  const kinds = isTableLang(locale) ? (['full'] as const) : (['time', 'dayMonth', 'dayMonthYear', 'full'] as const);
  for (const k of kinds) dateFormat(locale, k);
}

// Short list date: the time today, day and month this year, else the full date.
export function listDate(unixSeconds: number, now: Date, locale: string): string {
  if (!unixSeconds) return '';
  const d = new Date(unixSeconds * 1000);
  const today = d.getTime() >= startOfDay(now);
  const thisYear = d.getFullYear() === now.getFullYear();
  // The interface languages from tables: no ICU data on the first paint.
  if (isTableLang(locale)) return today ? timeText(d, locale) : dayMonthText(d, locale, !thisYear);
  if (today) return dateFormat(locale, 'time').format(d);
  if (thisYear) return dateFormat(locale, 'dayMonth').format(d);
  return dateFormat(locale, 'dayMonthYear').format(d);
}

export function fullDate(unixSeconds: number, locale: string): string {
  if (unixSeconds <= 0) return '';
  return dateFormat(locale, 'full').format(new Date(unixSeconds * 1000));
}

export function senderName(from: readonly Addr[] | null | undefined): string {
  const a = from?.[0];
  if (!a) return '';
  return a.name || a.addr;
}

// Sorts a copy; ties (and the date field itself) go by date, then UID.
export function sortMessages<T extends MessageHeader>(list: readonly T[], sort: Sort): T[] {
  const dir = sort.desc ? -1 : 1;
  const byDate = (a: T, b: T) => a.date - b.date || a.uid - b.uid;
  const cmp = (a: T, b: T): number => {
    switch (sort.field) {
      case 'from':
        return senderName(a.from).localeCompare(senderName(b.from), undefined, { sensitivity: 'base' });
      case 'subject':
        return (a.subject || '').localeCompare(b.subject || '', undefined, { sensitivity: 'base' });
      case 'star':
        return Number(a.flagged) - Number(b.flagged);
      default:
        return 0;
    }
  };
  return [...list].sort((a, b) => dir * cmp(a, b) || (sort.field === 'date' ? dir : -1) * byDate(a, b));
}

export function categoryOf(m: MessageHeader): Category {
  return (CATEGORIES as readonly string[]).includes(m.category) ? (m.category as Category) : 'primary';
}

// The category tabs on show: primary always, the selected one, and every
// category that has messages.
export function visibleCategories(list: readonly MessageHeader[], selected: Category): Category[] {
  const present = new Set(list.map(categoryOf));
  return CATEGORIES.filter((c) => c === 'primary' || c === selected || present.has(c));
}

// A size in the interface language's units and number form.
export function formatSize(bytes: number): string {
  const num = (v: number, digits: number) =>
    v.toLocaleString(language(), { minimumFractionDigits: digits, maximumFractionDigits: digits });
  if (bytes < 1024) return t('sizeB', { n: num(bytes, 0) });
  if (bytes < 1024 * 1024) return t('sizeKB', { n: num(bytes / 1024, bytes < 10240 ? 1 : 0) });
  return t('sizeMB', { n: num(bytes / 1048576, 1) });
}

// The display name of a folder: the localised role name for special folders.
export function folderKey(f: Folder): string {
  return f.special ? `folder_${f.special}` : '';
}

// The conversation a message belongs to: the first id of its References, or
// its own Message-ID; compared without angle brackets and letter case.
export function threadKey(m: Pick<MessageHeader, 'references' | 'messageId'>): string {
  const first = m.references.trim().split(/\s+/)[0] ?? '';
  const root = first || m.messageId.trim();
  return root.replace(/^<|>$/g, '').toLowerCase();
}

// The root as the server's conversation search wants it.
export function threadRoot(m: Pick<MessageHeader, 'references' | 'messageId'>): string {
  return m.references.trim().split(/\s+/)[0] || m.messageId.trim();
}

export interface Conversation<T extends MessageHeader = MessageHeader> {
  key: string;
  latest: T;
  messages: T[];
  // Copies found in other folders (inbox, sent, archive).
  elsewhere: number;
}

// Groups an already sorted list into conversations, each shown where its
// first message in the list stands, represented by its newest message.
export function groupConversations<T extends MessageHeader>(
  sorted: readonly T[],
  elsewhere: readonly MessageHeader[] = [],
): Conversation<T>[] {
  const byKey = new Map<string, Conversation<T>>();
  const out: Conversation<T>[] = [];
  for (const m of sorted) {
    const key = threadKey(m) || `uid:${m.folder ?? ''}:${m.uid}`;
    let c = byKey.get(key);
    if (!c) {
      c = { key, latest: m, messages: [], elsewhere: 0 };
      byKey.set(key, c);
      out.push(c);
    }
    c.messages.push(m);
    if (m.date > c.latest.date) c.latest = m;
  }
  const seen = new Set(sorted.map((m) => m.messageId.trim().toLowerCase()).filter(Boolean));
  for (const m of elsewhere) {
    const id = m.messageId.trim().toLowerCase();
    if (id && seen.has(id)) continue;
    if (id) seen.add(id);
    const c = byKey.get(threadKey(m));
    if (c) c.elsewhere++;
  }
  return out;
}

// The full path a folder gets when renamed to a new last component: it stays
// below the same parent.
export function renamedPath(f: Pick<Folder, 'path' | 'name' | 'delim'>, newName: string): string {
  const name = newName.trim();
  if (!f.delim) return name;
  const cut = f.path.lastIndexOf(f.delim);
  return cut < 0 ? name : f.path.slice(0, cut + f.delim.length) + name;
}

// Search results in the chosen order. "date" is newest first; "relevance"
// puts first the messages that hold more of the searched words, and where
// they hold them (subject before sender before preview), newest first among
// equals. The server's text search gives no score of its own.
export function orderResults<T extends MessageHeader>(list: readonly T[], q: string, order: 'date' | 'relevance'): T[] {
  const newest = (a: T, b: T) => b.date - a.date || b.uid - a.uid;
  if (order !== 'relevance') return [...list].sort(newest);
  const words = q
    .toLowerCase()
    .split(/\s+/)
    .map((w) => w.replace(/^"+|"+$/g, ''))
    .filter(Boolean);
  const score = (m: T) => {
    const subject = (m.subject || '').toLowerCase();
    const from = (m.from ?? []).map((a) => `${a.name} ${a.addr}`).join(' ').toLowerCase();
    const snippet = (m.snippet || '').toLowerCase();
    let s = 0;
    for (const w of words) s += (subject.includes(w) ? 4 : 0) + (from.includes(w) ? 2 : 0) + (snippet.includes(w) ? 1 : 0);
    return s;
  };
  const scored = list.map((m) => ({ m, s: score(m) }));
  scored.sort((a, b) => b.s - a.s || newest(a.m, b.m));
  return scored.map((x) => x.m);
}
