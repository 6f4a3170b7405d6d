// The insights screen's first /api/analytics call, started as the screen's
// code begins to load rather than after it has: the screen takes the answer
// when it asks for the same range, and asks anew otherwise.
import { call } from './api';
import type { Analytics } from './insights';

export const DEFAULT_RANGE = 30;

let early: { range: number; answer: Promise<Analytics> } | null = null;

export function fetchAnalytics(range: number): Promise<Analytics> {
  return call<Analytics>('/api/analytics', { query: { range } });
}

export function prefetchAnalytics(range = DEFAULT_RANGE): void {
  const answer = fetchAnalytics(range);
  answer.catch(() => {}); // taken (and shown) by the screen
  early = { range, answer };
}

// The early answer for this range, once; else a new call.
export function takeAnalytics(range: number): Promise<Analytics> {
  const e = early;
  early = null;
  return e && e.range === range ? e.answer : fetchAnalytics(range);
}
