// The address book as the client uses it: the contact record /api/contacts
// keeps, search, recipient completion from contacts beside the recent
// recipients, and the CardDAV address to give a phone.
import { call } from './api';

export interface ContactValue {
  label: string;
  value: string;
}

export interface Contact {
  uid: string;
  first: string;
  last: string;
  display: string;
  emails: ContactValue[] | null;
  phones: ContactValue[] | null;
  org: string;
  title: string;
  notes: string;
}

export const newContact = (): Contact => ({
  uid: '',
  first: '',
  last: '',
  display: '',
  emails: [{ label: '', value: '' }],
  phones: [],
  org: '',
  title: '',
  notes: '',
});

// The name a contact is listed under (the server fills the display name in
// the same way when it is empty).
export function contactName(c: Contact): string {
  return c.display.trim() || `${c.first.trim()} ${c.last.trim()}`.trim() || c.emails?.[0]?.value || '';
}

// Every word of the query is somewhere in the names, addresses, phones,
// organisation or title.
export function contactMatches(c: Contact, q: string): boolean {
  const hay = [c.display, c.first, c.last, c.org, c.title, ...(c.emails ?? []).map((e) => e.value), ...(c.phones ?? []).map((p) => p.value)]
    .join(' ')
    .toLowerCase();
  return q
    .toLowerCase()
    .split(/\s+/)
    .filter(Boolean)
    .every((w) => hay.includes(w));
}

// The contacts in list order: by name, then address.
export function sortContacts(list: readonly Contact[]): Contact[] {
  return [...list].sort((a, b) => contactName(a).localeCompare(contactName(b), undefined, { sensitivity: 'base' }));
}

// The address inside "Name <addr>", or the text itself.
export const addressOf = (r: string) => (/<([^<>]+)>\s*$/.exec(r)?.[1] ?? r).trim().toLowerCase();

const quoteName = (n: string) => (/[",<>@;:]/.test(n) ? `"${n.replace(/["\\]/g, '')}"` : n);

// Completion for what is typed: contacts whose name or an address starts a
// word with it first (one entry per address), then the recent recipients
// the server offers that are not among them; at most `max`.
export function completions(contacts: readonly Contact[], recent: readonly string[], typed: string, max = 8): string[] {
  const q = typed.trim().toLowerCase();
  if (!q) return [];
  const out: string[] = [];
  const seen = new Set<string>();
  const wordStart = (s: string) => s.toLowerCase().split(/[\s.@<>"_-]+/).some((w) => w.startsWith(q)) || s.toLowerCase().startsWith(q);
  for (const c of sortContacts(contacts)) {
    const name = contactName(c);
    for (const e of c.emails ?? []) {
      const a = e.value.trim();
      if (!a || seen.has(a.toLowerCase())) continue;
      if (!wordStart(name) && !wordStart(a)) continue;
      seen.add(a.toLowerCase());
      out.push(name && name.toLowerCase() !== a.toLowerCase() ? `${quoteName(name)} <${a}>` : a);
    }
  }
  for (const r of recent) {
    const a = addressOf(r);
    if (seen.has(a) || a === q) continue;
    seen.add(a);
    out.push(r);
  }
  return out.slice(0, max);
}

// The address book for completion, loaded once and kept until it changes.
let cached: Promise<Contact[]> | null = null;
export function contactsForCompletion(): Promise<Contact[]> {
  cached ??= call<{ contacts: Contact[] | null }>('/api/contacts').then(
    (a) => a.contacts ?? [],
    () => {
      cached = null;
      return [];
    },
  );
  return cached;
}
export function contactsChanged(list: Contact[]): void {
  cached = Promise.resolve(list);
}

// The CardDAV address of this mailbox's address book.
export function davAddress(origin: string, mailbox: string): string {
  return `${origin}/dav/${encodeURIComponent(mailbox.toLowerCase()).replace(/%40/g, '@')}/addressbooks/default/`;
}

// The number of cards in a vCard file (for the import summary).
export const countCards = (text: string) => (text.match(/^BEGIN:VCARD\s*$/gim) ?? []).length;

// The contact's first address as a recipient, with its name in front when
// it has one (without quotes, angle brackets, commas or semicolons, which
// would split or break the address).
export function recipientOf(c: Contact): string {
  const addr = (c.emails?.[0]?.value ?? '').trim();
  const name = contactName(c).replace(/["<>\\,;]/g, '').trim();
  return name && name !== addr ? `${name} <${addr}>` : addr;
}
