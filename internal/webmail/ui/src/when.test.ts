import { describe, expect, it } from 'vitest';
import { instantOf, parseLocalInput, presets, toLocalInput, wallOf } from './when';

const iso = (ms: number) => new Date(ms).toISOString().replace(':00.000Z', 'Z');

describe('snooze and send-later presets', () => {
  // now (UTC), zone → the preset instants (UTC).
  it.each([
    [
      'a Tuesday morning in Berlin (winter, UTC+1)',
      '2026-12-15T08:10:00Z',
      'Europe/Berlin',
      { laterToday: '2026-12-15T12:00Z', tomorrowMorning: '2026-12-16T07:00Z', nextWeek: '2026-12-21T07:00Z' },
    ],
    [
      'on the hour: three hours on exactly',
      '2026-12-15T09:00:00Z',
      'UTC',
      { laterToday: '2026-12-15T12:00Z', tomorrowMorning: '2026-12-16T08:00Z', nextWeek: '2026-12-21T08:00Z' },
    ],
    [
      'late evening: no "later today"',
      '2026-12-15T20:30:00Z',
      'UTC',
      { tomorrowMorning: '2026-12-16T08:00Z', nextWeek: '2026-12-21T08:00Z' },
    ],
    [
      'a Monday: next week is a week on',
      '2026-12-14T10:00:00Z',
      'UTC',
      { laterToday: '2026-12-14T13:00Z', tomorrowMorning: '2026-12-15T08:00Z', nextWeek: '2026-12-21T08:00Z' },
    ],
    [
      'a Sunday in New York, whose date is behind UTC\'s',
      '2026-12-14T02:00:00Z', // Sunday 21:00 in New York
      'America/New_York',
      { tomorrowMorning: '2026-12-14T13:00Z', nextWeek: '2026-12-14T13:00Z' },
    ],
    [
      'the end of a month and year, half-hour zone',
      '2026-12-31T10:00:00Z', // 15:30 in Kolkata
      'Asia/Kolkata',
      { laterToday: '2026-12-31T13:30Z', tomorrowMorning: '2027-01-01T02:30Z', nextWeek: '2027-01-04T02:30Z' },
    ],
    [
      'across the spring clock change in Berlin',
      '2027-03-27T10:00:00Z', // Saturday 11:00 CET; the clocks go forward that night
      'Europe/Berlin',
      { laterToday: '2027-03-27T13:00Z', tomorrowMorning: '2027-03-28T06:00Z', nextWeek: '2027-03-29T06:00Z' },
    ],
  ])('%s', (_, now, zone, want) => {
    const got = Object.fromEntries(presets(Date.parse(now), zone).map((p) => [p.kind, iso(p.at)]));
    expect(got).toEqual(want);
  });

  it('every preset lies ahead of now', () => {
    for (let h = 0; h < 48; h++) {
      const now = Date.parse('2026-12-15T00:17:00Z') + h * 3600_000;
      for (const p of presets(now, 'Europe/Berlin')) expect(p.at).toBeGreaterThan(now);
    }
  });
});

describe('typed dates and times', () => {
  it.each([
    ['2026-12-24T09:30', 'Europe/Berlin', '2026-12-24T08:30Z'],
    ['2026-07-01T09:30', 'Europe/Berlin', '2026-07-01T07:30Z'],
    ['2026-12-24T09:30', 'America/New_York', '2026-12-24T14:30Z'],
    ['2026-12-24T09:30:00', 'UTC', '2026-12-24T09:30Z'],
  ])('%s in %s', (v, zone, want) => {
    const ms = parseLocalInput(v, zone)!;
    expect(iso(ms)).toBe(want);
    expect(toLocalInput(ms, zone)).toBe(v.slice(0, 16));
  });

  it.each(['', '2026-02-30T10:00', '2026-13-01T10:00', '2026-12-24 09:30', '2026-12-24T24:00', 'tomorrow'])('rejects %j', (v) => {
    expect(parseLocalInput(v, 'UTC')).toBeNull();
  });

  it('reads the wall clock of a zone', () => {
    expect(wallOf(Date.parse('2026-12-15T23:30:00Z'), 'Asia/Tokyo')).toEqual({ year: 2026, month: 12, day: 16, hour: 8, minute: 30, weekday: 3 });
    expect(iso(instantOf(2026, 12, 16, 8, 30, 'Asia/Tokyo'))).toBe('2026-12-15T23:30Z');
  });
});
