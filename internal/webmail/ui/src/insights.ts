// What the insights and follow-ups screens compute without a browser: the
// answers of /api/analytics, /api/followups and /api/unsubscribed as typed
// values, the geometry of the small charts, and the conversation key the
// server files follow-ups under.
import type { MessageHeader } from './api';

export interface DayVol {
  day: number; // Unix seconds of the local midnight starting the day
  in: number;
  out: number;
}
export interface NameCount {
  label: string;
  count: number;
}
export interface Analytics {
  rangeDays: number;
  received: number;
  sent: number;
  volumeDay: DayVol[] | null;
  topSenders: NameCount[] | null;
  topRecipients: NameCount[] | null;
  responseMedianMins: number;
  heatmap: number[][];
  replyDebt: number;
  unsubscribed: number;
  indexing: boolean;
}

export interface Followups {
  awaiting: MessageHeader[] | null;
  waiting: MessageHeader[] | null;
  indexing: boolean;
}

// The ranges offered by the picker, in days.
export const RANGES = [7, 30, 90, 365] as const;

// The smallest 1, 2 or 5 times a power of ten at or above v (1 for v <= 1):
// the top of a chart's scale, so its ticks are round numbers.
export function niceMax(v: number): number {
  if (!(v > 1)) return 1;
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

// One column of the volume chart: received at the bottom, sent on top.
export interface Column {
  x: number;
  w: number;
  inY: number;
  inH: number;
  outY: number;
  outH: number;
}

// Columns for each day inside a plot of width × height (y grows downwards),
// scaled to `top` (niceMax of the largest day). A day with mail is at least
// one unit tall, so it never vanishes next to a busy one.
export function volumeColumns(days: DayVol[], width: number, height: number): { top: number; cols: Column[] } {
  const top = niceMax(Math.max(0, ...days.map((d) => d.in + d.out)));
  const slot = days.length ? width / days.length : width;
  const gap = Math.min(2, slot * 0.2);
  const scale = (v: number) => (v > 0 ? Math.max(1, (v / top) * height) : 0);
  const cols = days.map((d, i) => {
    const inH = scale(d.in);
    const outH = scale(d.out);
    return { x: i * slot + gap / 2, w: Math.max(0.5, slot - gap), inY: height - inH, inH, outY: height - inH - outH, outH };
  });
  return { top, cols };
}

// The days of the volume chart as a time line: every day from the range's
// first (or the first with mail, if earlier) to today (or the last with
// mail, if later), days without mail at zero. Days are matched by their
// local date, so a server in another time zone still lines up.
export function continuousDays(days: DayVol[], rangeDays: number, nowMs: number): DayVol[] {
  const key = (ms: number) => {
    const d = new Date(ms);
    return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
  };
  const midnight = (ms: number) => {
    const d = new Date(ms);
    d.setHours(0, 0, 0, 0);
    return d;
  };
  const byKey = new Map(days.map((d) => [key(d.day * 1000), d]));
  const today = midnight(nowMs);
  let start = new Date(today);
  start.setDate(start.getDate() - (Math.max(1, rangeDays) - 1));
  let end = today;
  if (days.length && days[0].day * 1000 < start.getTime()) start = midnight(days[0].day * 1000);
  if (days.length && days[days.length - 1].day * 1000 > end.getTime()) end = midnight(days[days.length - 1].day * 1000);
  const out: DayVol[] = [];
  for (const d = new Date(start); d.getTime() <= end.getTime() && out.length < 1000; d.setDate(d.getDate() + 1))
    out.push(byKey.get(key(d.getTime())) ?? { day: Math.floor(d.getTime() / 1000), in: 0, out: 0 });
  return out;
}

// Lengths of horizontal bars for a list of counts, the largest filling `width`.
export function barLengths(items: NameCount[], width: number): number[] {
  const max = Math.max(0, ...items.map((x) => x.count));
  return items.map((x) => (max > 0 ? (x.count / max) * width : 0));
}

// The shade of each heat-map cell: 0 for none, else 1..4 by its share of
// the busiest cell.
export function heatLevels(grid: number[][]): number[][] {
  const max = Math.max(0, ...grid.flat());
  return grid.map((row) => row.map((v) => (v > 0 && max > 0 ? Math.max(1, Math.ceil((v / max) * 4)) : 0)));
}

// Whole days, hours and minutes of a duration in minutes (largest two units
// that are not zero); [] for zero.
export function durationParts(mins: number): { unit: 'd' | 'h' | 'm'; n: number }[] {
  const total = Math.max(0, Math.round(mins));
  const parts = [
    { unit: 'd' as const, n: Math.floor(total / 1440) },
    { unit: 'h' as const, n: Math.floor((total % 1440) / 60) },
    { unit: 'm' as const, n: total % 60 },
  ];
  const first = parts.findIndex((p) => p.n > 0);
  return first < 0 ? [] : parts.slice(first, first + 2).filter((p) => p.n > 0);
}

// ---- unsubscribed senders ------------------------------------------------------

export interface UnsubRecord {
  sender: string;
  at: number; // Unix seconds
  method: string;
}

// The records of an /api/unsubscribed answer: a list, or an object whose
// one list member holds them. Anything else (a server without the route
// answers the start page) is null, and the chart is left out.
export function parseUnsubscribed(body: unknown): UnsubRecord[] | null {
  let list: unknown = body;
  if (body && typeof body === 'object' && !Array.isArray(body)) {
    const o = body as Record<string, unknown>;
    list = o.unsubscribed ?? o.records ?? Object.values(o).find(Array.isArray) ?? (Object.values(o).some((v) => v === null) ? [] : undefined);
  }
  if (list === null) return [];
  if (!Array.isArray(list)) return null;
  const out: UnsubRecord[] = [];
  for (const x of list) {
    if (!x || typeof x !== 'object') return null;
    const r = x as Record<string, unknown>;
    const sender = r.sender ?? r.address ?? r.addr;
    const at = r.at ?? r.time ?? r.when;
    if (typeof sender !== 'string' || typeof at !== 'number') return null;
    out.push({ sender, at, method: typeof r.method === 'string' ? r.method : '' });
  }
  return out;
}

// Unsubscriptions per calendar month (local time), the last `months`
// months up to the one of `nowMs`, oldest first.
export function perMonth(records: UnsubRecord[], nowMs: number, months = 12): { year: number; month: number; count: number }[] {
  const now = new Date(nowMs);
  const out = [];
  for (let k = months - 1; k >= 0; k--) {
    const d = new Date(now.getFullYear(), now.getMonth() - k, 1);
    out.push({ year: d.getFullYear(), month: d.getMonth(), count: 0 });
  }
  for (const r of records) {
    const d = new Date(r.at * 1000);
    const slot = out.find((m) => m.year === d.getFullYear() && m.month === d.getMonth());
    if (slot) slot.count++;
  }
  return out;
}

// ---- follow-ups ----------------------------------------------------------------

function bare(id: string): string {
  return id.toLowerCase().replace(/^[<>]+/, '').replace(/[<>]+$/, '');
}

// The key of a message's conversation: the first id of References, else its
// Message-ID, lower-cased without angle brackets; "" when it has neither.
export function conversationKey(m: Pick<MessageHeader, 'references' | 'messageId'>): string {
  const first = (m.references ?? '').trim().split(/\s+/)[0] ?? '';
  return first ? bare(first) : bare((m.messageId ?? '').trim());
}
