// Times offered by the snooze and send-later pickers, reckoned in the
// owner's time zone (the browser's unless one is given): later today,
// tomorrow morning, next week, or a date and time typed in. Pure functions
// of the moment "now" and the zone.

export interface Wall {
  year: number;
  month: number; // 1-12
  day: number;
  hour: number;
  minute: number;
  weekday: number; // 0 = Sunday
}

export const MORNING_HOUR = 8;
// "Later today" is three hours on, at the next whole hour, and only offered
// while that is still before this hour.
export const LATER_HOURS = 3;
export const LAST_LATER_HOUR = 22;

const WEEKDAYS: Record<string, number> = { Sun: 0, Mon: 1, Tue: 2, Wed: 3, Thu: 4, Fri: 5, Sat: 6 };

export function localZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

// The wall clock of instant ms in the zone.
export function wallOf(ms: number, zone: string): Wall {
  const parts = new Intl.DateTimeFormat('en-US', {
    timeZone: zone,
    hourCycle: 'h23',
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
    weekday: 'short',
  }).formatToParts(new Date(ms));
  const get = (t: string) => parts.find((p) => p.type === t)?.value ?? '';
  return {
    year: Number(get('year')),
    month: Number(get('month')),
    day: Number(get('day')),
    hour: Number(get('hour')) % 24,
    minute: Number(get('minute')),
    weekday: WEEKDAYS[get('weekday')] ?? 0,
  };
}

// The instant (ms) at which the zone's clock shows the given wall time. A
// time the clock skips (spring forward) comes out an hour later on the
// clock, just after the jump.
export function instantOf(year: number, month: number, day: number, hour: number, minute: number, zone: string): number {
  const asUTC = Date.UTC(year, month - 1, day, hour, minute);
  const offsetAt = (ms: number) => {
    const w = wallOf(ms, zone);
    return Date.UTC(w.year, w.month - 1, w.day, w.hour, w.minute) - Math.floor(ms / 60000) * 60000;
  };
  // The second round settles the offset across a change.
  const guess = asUTC - offsetAt(asUTC);
  return asUTC - offsetAt(guess);
}

// A day counted from the wall date (calendar arithmetic, not 24-hour steps).
function addDays(w: Wall, n: number): { year: number; month: number; day: number } {
  const d = new Date(Date.UTC(w.year, w.month - 1, w.day + n));
  return { year: d.getUTCFullYear(), month: d.getUTCMonth() + 1, day: d.getUTCDate() };
}

export type PresetKind = 'laterToday' | 'tomorrowMorning' | 'nextWeek';
export interface Preset {
  kind: PresetKind;
  at: number; // Unix milliseconds
}

export function presets(now: number, zone: string = localZone()): Preset[] {
  const w = wallOf(now, zone);
  const out: Preset[] = [];
  const laterHour = w.hour + LATER_HOURS + (w.minute > 0 ? 1 : 0);
  if (laterHour <= LAST_LATER_HOUR) out.push({ kind: 'laterToday', at: instantOf(w.year, w.month, w.day, laterHour, 0, zone) });
  const t = addDays(w, 1);
  out.push({ kind: 'tomorrowMorning', at: instantOf(t.year, t.month, t.day, MORNING_HOUR, 0, zone) });
  // The next Monday morning (a week on when today is Monday).
  const n = addDays(w, ((8 - w.weekday) % 7) || 7);
  out.push({ kind: 'nextWeek', at: instantOf(n.year, n.month, n.day, MORNING_HOUR, 0, zone) });
  return out;
}

// The value of an <input type="datetime-local"> ("2026-12-24T09:30") as an
// instant in the zone; null when it is not such a value.
export function parseLocalInput(v: string, zone: string = localZone()): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::\d{2}(?:\.\d+)?)?$/.exec(v);
  if (!m) return null;
  const [y, mo, d, h, mi] = m.slice(1).map(Number);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59) return null;
  const check = new Date(Date.UTC(y, mo - 1, d));
  if (check.getUTCDate() !== d) return null;
  return instantOf(y, mo, d, h, mi, zone);
}

// The input's value for an instant: the zone's wall clock.
export function toLocalInput(ms: number, zone: string = localZone()): string {
  const w = wallOf(ms, zone);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${w.year}-${p(w.month)}-${p(w.day)}T${p(w.hour)}:${p(w.minute)}`;
}
