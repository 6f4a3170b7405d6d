// The search box's query language on the client side: what is being typed
// (the last word of the query, outside quotes), and the suggestions for it —
// operators, values of the operator being typed, recent queries, contacts
// and labels. Pure functions; the search box feeds them what it has loaded.
import { read, write } from './storage';

// Operators the server understands, with the values offered for them.
export const OPERATORS = [
  'from',
  'to',
  'cc',
  'subject',
  'label',
  'in',
  'is',
  'has',
  'before',
  'after',
  'newer_than',
  'older_than',
] as const;
export type Operator = (typeof OPERATORS)[number];

const FIXED_VALUES: Partial<Record<Operator, string[]>> = {
  is: ['unread', 'read', 'starred', 'unstarred'],
  has: ['attachment'],
  newer_than: ['1d', '7d', '1m', '1y'],
  older_than: ['1w', '1m', '1y'],
};

export interface Suggestion {
  kind: 'recent' | 'operator' | 'value' | 'contact' | 'label';
  // What the list shows.
  label: string;
  // The whole query text once this suggestion is taken.
  text: string;
}

export interface SuggestSource {
  recent: readonly string[];
  // Addresses as the server lists them ("Name <addr>" or a bare address).
  contacts: readonly string[];
  labels: readonly { id: string; name: string }[];
  folders: readonly string[];
}

// The word being typed: where it starts in the text, whether it is negated
// and, when it names an operator, the operator and the value so far. A word
// inside an open quote is the quoted text; a value may be quoted
// (what the box shows while one types label:"Big pr).
export interface Word {
  start: number;
  negated: boolean;
  op: Operator | null;
  value: string;
  // The word as typed, without the negation.
  raw: string;
}

export function currentWord(text: string): Word {
  let quoting = false;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') quoting = !quoting;
    else if (c === ' ' && !quoting) start = i + 1;
  }
  let raw = text.slice(start);
  const negated = raw.startsWith('-');
  if (negated) raw = raw.slice(1);
  const colon = raw.indexOf(':');
  if (colon > 0) {
    const name = raw.slice(0, colon).toLowerCase();
    if ((OPERATORS as readonly string[]).includes(name)) {
      return { start, negated, op: name as Operator, value: raw.slice(colon + 1).replace(/^"/, ''), raw };
    }
  }
  return { start, negated, op: null, value: raw.replace(/^"/, ''), raw };
}

// The query language takes an operator's value up to the next space (a
// quote after the colon starts a separate phrase), so a label whose name
// holds a space or a quote is named by its id.
export function labelValue(l: { id: string; name: string }): string {
  return /[\s"]/.test(l.name) ? l.id : l.name;
}

// A value that cannot follow an operator as it is.
const unfit = (v: string) => /[\s"]/.test(v);

// The address of a listed contact ("Name <addr>" or the address alone).
export function contactAddress(c: string): string {
  const m = /<([^<>\s]+)>\s*$/.exec(c);
  return (m ? m[1] : c).trim();
}

const has = (hay: string, needle: string) => hay.toLowerCase().includes(needle.toLowerCase());
const starts = (hay: string, needle: string) => hay.toLowerCase().startsWith(needle.toLowerCase());

// Suggestions for the text typed so far, at most `limit` of them: recent
// queries that begin with it first, then what fits the word being typed.
export function suggest(text: string, src: SuggestSource, limit = 8): Suggestion[] {
  const out: Suggestion[] = [];
  const seen = new Set<string>();
  const add = (s: Suggestion) => {
    if (s.text === text || seen.has(s.text)) return;
    seen.add(s.text);
    out.push(s);
  };
  const w = currentWord(text);
  const before = text.slice(0, w.start) + (w.negated ? '-' : '');
  const withWord = (word: string) => `${before}${word} `;

  const typed = text.trim();
  for (const r of src.recent) if (starts(r, typed)) add({ kind: 'recent', label: r, text: r });

  if (w.op) {
    const v = w.value;
    const values = (list: readonly string[], kind: Suggestion['kind'], show = (x: string) => x) => {
      for (const x of list) if (has(x, v) && !unfit(x)) add({ kind, label: `${w.op}:${show(x)}`, text: withWord(`${w.op}:${x}`) });
    };
    switch (w.op) {
      case 'from':
      case 'to':
      case 'cc':
        for (const c of src.contacts) {
          if (!has(c, v)) continue;
          const a = contactAddress(c);
          if (!unfit(a)) add({ kind: 'contact', label: c, text: withWord(`${w.op}:${a}`) });
        }
        break;
      case 'label':
        for (const l of src.labels) {
          if (has(l.name, v)) add({ kind: 'label', label: `label:${l.name}`, text: withWord(`label:${labelValue(l)}`) });
        }
        break;
      case 'in':
        values(src.folders, 'value');
        break;
      default:
        values(FIXED_VALUES[w.op] ?? [], 'value');
    }
  } else if (w.raw !== '') {
    for (const op of OPERATORS) if (starts(op, w.raw)) add({ kind: 'operator', label: `${op}:`, text: `${before}${op}:` });
    if (w.raw.length >= 2) {
      for (const c of src.contacts) {
        const a = contactAddress(c);
        if (has(c, w.raw) && !unfit(a)) add({ kind: 'contact', label: c, text: withWord(`from:${a}`) });
      }
      for (const l of src.labels) {
        if (has(l.name, w.raw)) add({ kind: 'label', label: `label:${l.name}`, text: withWord(`label:${labelValue(l)}`) });
      }
    }
  }
  return out.slice(0, limit);
}

// Whether a query needs the server's query language (an operator), which
// only the indexed search understands.
export function usesOperators(q: string): boolean {
  let quoting = false;
  let word = '';
  const words: string[] = [];
  for (const c of q + ' ') {
    if (c === '"') quoting = !quoting;
    if (c === ' ' && !quoting) {
      if (word) words.push(word);
      word = '';
    } else word += c;
  }
  return words.some((x) => {
    const m = /^-?([a-z_]+):./i.exec(x);
    return !!m && (OPERATORS as readonly string[]).includes(m[1].toLowerCase());
  });
}

// Recent queries, newest first, kept in this browser.
export const RECENT_KEY = 'wm-recentsearch';
export const RECENT_MAX = 10;

export function recentQueries(): string[] {
  try {
    const v = JSON.parse(read(RECENT_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string').slice(0, RECENT_MAX) : [];
  } catch {
    return [];
  }
}

export function rememberQuery(q: string): string[] {
  const t = q.trim();
  if (!t) return recentQueries();
  const list = [t, ...recentQueries().filter((x) => x !== t)].slice(0, RECENT_MAX);
  write(RECENT_KEY, JSON.stringify(list));
  return list;
}
