// Rules of the compose screen that need no browser: recipients, reply and
// forward headers, quoting, signatures, template placeholders, the request
// bodies of /api/send and /api/draft, and the drafts kept in local storage.
import type { Addr, Message } from './api';
import { KEYS, read, write } from './storage';

export interface ComposeAttachment {
  id: string;
  filename: string;
  mime: string;
  size: number;
  // Standard base64 of the bytes; empty while the file is still being read.
  data: string;
  // 0..1 while reading, 1 when ready.
  progress: number;
}

export type DraftKind = 'new' | 'reply' | 'forward';

export interface Draft {
  id: string;
  kind: DraftKind;
  from: string;
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  html: string;
  inReplyTo: string;
  references: string;
  readReceipt: boolean;
  attachments: ComposeAttachment[];
  // UID of the last copy saved to the Drafts folder; 0 before the first save.
  draftUID: number;
  // Changed since the last save.
  dirty: boolean;
  // Handed to the send timer: hidden until sent, shown again after a reload.
  sending?: boolean;
}

// The body of POST /api/send (and of /api/draft with prevUID added).
export interface Outgoing {
  from: string;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  html: string;
  text: string;
  inReplyTo: string;
  references: string;
  readReceipt: boolean;
  attachments: { filename: string; mime: string; data: string }[];
  draftUID: number;
}

export interface Identity {
  address: string;
  name: string;
  sigNew: string;
  sigReply: string;
  primary: boolean;
}

export interface SignatureEntry {
  id: string;
  name: string;
  html: string;
  plain: boolean;
}

export interface MailTemplate {
  id: string;
  name: string;
  body: string;
}

export function newId(prefix = 'd'): string {
  const a = new Uint8Array(6);
  globalThis.crypto.getRandomValues(a);
  return prefix + [...a].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export function blankDraft(from = ''): Draft {
  return {
    id: newId(),
    kind: 'new',
    from,
    to: '',
    cc: '',
    bcc: '',
    subject: '',
    html: '',
    inReplyTo: '',
    references: '',
    readReceipt: false,
    attachments: [],
    draftUID: 0,
    dirty: false,
  };
}

// ---- text and addresses -------------------------------------------------------

const ESC: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHTML(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ESC[c]);
}

// Plain text as HTML: escaped, line breaks kept.
export function textToHTML(s: string): string {
  return escapeHTML(s).replace(/\r?\n/g, '<br>');
}

const NAMED: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

// The plain-text part sent beside the HTML: block ends become line breaks,
// quoted blocks get "> " in front of each line, tags go, references decode.
export function htmlToPlain(html: string): string {
  const marked = html
    .replace(/<(script|style)\b[\s\S]*?<\/\1\s*>/gi, '')
    .replace(/<blockquote\b[^>]*>/gi, '\n\u0001')
    .replace(/<\/blockquote\s*>/gi, '\u0002\n')
    .replace(/<br\s*\/?>/gi, '\n')
    .replace(/<\/(p|div|li|h[1-6]|tr|pre)\s*>/gi, '\n')
    .replace(/<li\b[^>]*>/gi, '- ')
    .replace(/<[^>]*>/g, '')
    .replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (m, ref: string) => {
      if (ref[0] === '#') {
        const n = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
        return n > 0 && n <= 0x10ffff ? String.fromCodePoint(n) : m;
      }
      return NAMED[ref.toLowerCase()] ?? m;
    });
  let depth = 0;
  const lines: string[] = [];
  for (const raw of marked.split('\n')) {
    let line = '';
    let lineDepth = depth;
    for (const c of raw) {
      if (c === '\u0001') {
        depth++;
        if (!line.trim()) lineDepth = depth;
      } else if (c === '\u0002') depth = Math.max(0, depth - 1);
      else line += c;
    }
    // A line that only opened or closed quotes is no line of its own.
    if (raw !== line && !line.trim()) continue;
    lines.push('> '.repeat(lineDepth) + line.replace(/\u00a0/g, ' ').trimEnd());
  }
  return lines.join('\n').replace(/\n{3,}/g, '\n\n').trim();
}

// One address as the server's parser reads it back: a quoted display name
// when there is one.
export function formatAddr(a: Addr): string {
  if (!a.name || a.name === a.addr) return a.addr;
  return `"${a.name.replace(/["\\]/g, '\\$&')}" <${a.addr}>`;
}

// Splits a recipient field at commas and semicolons outside quotes and
// angle brackets; empty entries are dropped.
export function splitAddrs(s: string): string[] {
  const out: string[] = [];
  let cur = '';
  let quoted = false;
  let angle = false;
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (quoted && c === '\\' && i + 1 < s.length) {
      cur += c + s[++i];
      continue;
    }
    if (c === '"') quoted = !quoted;
    else if (!quoted && c === '<') angle = true;
    else if (!quoted && c === '>') angle = false;
    if (!quoted && !angle && (c === ',' || c === ';')) {
      if (cur.trim()) out.push(cur.trim());
      cur = '';
      continue;
    }
    cur += c;
  }
  if (cur.trim()) out.push(cur.trim());
  return out;
}

// The bare address of one recipient entry.
export function bareAddr(entry: string): string {
  const m = /<([^<>]*)>\s*$/.exec(entry);
  return (m ? m[1] : entry).trim().replace(/^"|"$/g, '');
}

// The recipient field with its last (partly typed) entry replaced by a
// completion; what comes before is kept as typed.
export function completeLast(field: string, choice: string): string {
  const parts = splitAddrs(field);
  const endsWithSep = /[,;]\s*$/.test(field);
  if (!endsWithSep) parts.pop();
  parts.push(choice);
  return parts.join(', ') + ', ';
}

// The entry being typed at the end of a recipient field.
export function lastEntry(field: string): string {
  if (/[,;]\s*$/.test(field)) return '';
  const parts = splitAddrs(field);
  return parts[parts.length - 1] ?? '';
}

// ---- replies and forwards -------------------------------------------------------

export function replySubject(s: string): string {
  return /^\s*re:/i.test(s) ? s.trim() : `Re: ${s.trim()}`;
}

export function forwardSubject(s: string): string {
  return /^\s*(fwd?|fw):/i.test(s) ? s.trim() : `Fwd: ${s.trim()}`;
}

export function referencesFor(m: Pick<Message, 'references' | 'messageId'>): string {
  return [m.references.trim(), m.messageId.trim()].filter(Boolean).join(' ');
}

const lower = (s: string) => s.trim().toLowerCase();

// To and Cc of a reply. `mine` are the user's own addresses: they are left
// out, except that replying to one's own message goes to its recipients.
export function replyRecipients(
  m: Pick<Message, 'from' | 'to' | 'cc' | 'replyTo'>,
  all: boolean,
  mine: readonly string[],
): { to: string[]; cc: string[] } {
  const own = new Set(mine.map(lower));
  const isMine = (a: Addr) => own.has(lower(a.addr));
  const from = m.from ?? [];
  const fromMe = from.length > 0 && from.every(isMine);
  let primary: Addr[] = m.replyTo?.length ? m.replyTo : from;
  if (fromMe && !m.replyTo?.length) primary = m.to ?? [];
  const seen = new Set<string>();
  const take = (list: readonly Addr[], keepMine: boolean) => {
    const out: string[] = [];
    for (const a of list) {
      const k = lower(a.addr);
      if (!k || seen.has(k) || (!keepMine && isMine(a))) continue;
      seen.add(k);
      out.push(formatAddr(a));
    }
    return out;
  };
  const to = take(primary, fromMe);
  if (!all) return { to, cc: [] };
  const cc = take([...(fromMe ? [] : m.to ?? []), ...(m.cc ?? [])], false);
  return { to, cc };
}

// The original's body as quotable HTML: the server's sanitised HTML as it
// is, or the plain text escaped.
export function originalHTML(m: Pick<Message, 'isHTML' | 'html' | 'text'>): string {
  return m.isHTML ? m.html ?? '' : textToHTML(m.text ?? '');
}

export interface QuoteWords {
  // "On {date}, {who} wrote:"
  wrote: string;
  // Heading of a forwarded message.
  forwarded: string;
  from: string;
  to: string;
  date: string;
  subject: string;
}

const addrText = (l: Addr[] | null | undefined) => (l ?? []).map(formatAddr).join(', ');

export function replyQuote(m: Message, dateText: string, words: QuoteWords): string {
  const who = m.from?.[0] ? formatAddr(m.from[0]) : '';
  const head = words.wrote.split('{date}').join(dateText).split('{who}').join(who);
  return `<p class="wm-quote-head">${escapeHTML(head)}</p><blockquote type="cite">${originalHTML(m)}</blockquote>`;
}

export function forwardQuote(m: Message, dateText: string, words: QuoteWords): string {
  const lines: [string, string][] = [
    [words.from, addrText(m.from)],
    [words.date, dateText],
    [words.subject, m.subject],
    [words.to, addrText(m.to)],
  ];
  const head = lines
    .filter(([, v]) => v)
    .map(([k, v]) => `${escapeHTML(k)}: ${escapeHTML(v)}`)
    .join('<br>');
  return `<div class="wm-forward"><p>${escapeHTML(words.forwarded)}<br>${head}</p>${originalHTML(m)}</div>`;
}

export const SIG_CLASS = 'wm-signature';

export function signatureBlock(sig: SignatureEntry | undefined): string {
  if (!sig) return '';
  const inner = sig.plain ? textToHTML(sig.html) : sig.html;
  return `<div class="${SIG_CLASS}">-- <br>${inner}</div>`;
}

// The starting body of a message: an empty line to write in, the
// signature, and for replies and forwards the quote, placed as the
// settings say.
export function initialBody(opts: {
  quote: string;
  signature: string;
  replyAbove: boolean;
  signatureBelow: boolean;
  // Text to start with (a reply drafted by the assistant), as plain text.
  text?: string;
}): string {
  const write = opts.text ? `<p>${textToHTML(opts.text)}</p>` : '<p><br></p>';
  const { quote, signature: sig } = opts;
  if (!quote) return write + sig;
  const parts = opts.replyAbove ? [write, quote] : [quote, write];
  const at = opts.signatureBelow ? parts.length : parts.indexOf(quote);
  if (sig) parts.splice(at, 0, sig);
  return parts.join('');
}

// The signature to start with: the identity's own choice, else the
// default of the settings, else the first signature; none while signatures
// are switched off.
export function pickSignature(
  sigs: readonly SignatureEntry[],
  ident: Pick<Identity, 'sigNew' | 'sigReply'> | undefined,
  settings: { signatureOn: boolean; defaultSigNew: string; defaultSigReply: string },
  reply: boolean,
): SignatureEntry | undefined {
  if (!settings.signatureOn || !sigs.length) return undefined;
  const own = reply ? ident?.sigReply : ident?.sigNew;
  const def = reply ? settings.defaultSigReply : settings.defaultSigNew;
  const id = own || def;
  return (id && sigs.find((s) => s.id === id)) || (id ? undefined : sigs[0]);
}

export function identityFrom(i: Pick<Identity, 'address' | 'name'>): string {
  return formatAddr({ name: i.name.trim(), addr: i.address });
}

// ---- templates -------------------------------------------------------------------------

function firstName(addr: string): string {
  const local = addr.split('@')[0] ?? '';
  const part = local.split(/[._-]/)[0] ?? '';
  return part ? part[0].toUpperCase() + part.slice(1) : '';
}

export interface TemplateContext {
  to: string;
  me: string;
  now: Date;
  locale?: string;
}

// Fills the known placeholders of a template body (HTML); values are
// escaped, unknown placeholders stay as written.
export function fillTemplate(body: string, ctx: TemplateContext): string {
  const first = bareAddr(splitAddrs(ctx.to)[0] ?? '');
  const pad = (n: number) => String(n).padStart(2, '0');
  const values: Record<string, string> = {
    first_name: firstName(first),
    email: first,
    date: ctx.now.toLocaleDateString(ctx.locale),
    time: `${pad(ctx.now.getHours())}:${pad(ctx.now.getMinutes())}`,
    me: ctx.me,
  };
  return body.replace(/\{\{\s*([a-z_]+)\s*\}\}/g, (m, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? escapeHTML(values[name]) : m,
  );
}

// ---- requests ------------------------------------------------------------------------------

function base64UrlText(b: string): string | null {
  try {
    const bin = atob(b.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (b.length % 4)) % 4));
    return new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(bin, (c) => c.charCodeAt(0)));
  } catch {
    return null;
  }
}

// Characters that would end an attribute value or a CSS url(), as percent
// escapes (the same address to a web server).
const URL_SAFE: Record<string, string> = { '"': '%22', "'": '%27', '(': '%28', ')': '%29', ' ': '%20', '<': '%3C', '>': '%3E', '\\': '%5C' };

// Quoted mail and signatures name remote images through this server's
// image proxy (an address relative to the webmail) or park them unshown in
// data-blocked-src; the recipient needs the original addresses.
export function restoreRemoteImages(html: string): string {
  const proxied = html.replace(/\/api\/image-proxy\?u=([A-Za-z0-9_-]+)/g, (whole, enc: string) => {
    const url = base64UrlText(enc);
    if (!url || !/^https?:\/\//i.test(url)) return whole;
    return url.replace(/["'() <>\\]/g, (c) => URL_SAFE[c]).replace(/&/g, '&amp;');
  });
  // An image left unshown: its parked address becomes its source again.
  return proxied.replace(/<img\b[^>]*>/gi, (tag) => {
    if (/\ssrc\s*=/i.test(tag)) return tag;
    const parked = /\sdata-blocked-src\s*=\s*"([^"]*)"/i.exec(tag);
    if (!parked) return tag;
    return tag.replace(parked[0], ` src="${parked[1]}"`);
  });
}

export function toOutgoing(d: Draft): Outgoing {
  return {
    from: d.from,
    to: splitAddrs(d.to),
    cc: splitAddrs(d.cc),
    bcc: splitAddrs(d.bcc),
    subject: d.subject,
    html: restoreRemoteImages(d.html),
    text: htmlToPlain(d.html),
    inReplyTo: d.inReplyTo,
    references: d.references,
    readReceipt: d.readReceipt,
    attachments: d.attachments.filter((a) => a.data).map((a) => ({ filename: a.filename, mime: a.mime, data: a.data })),
    draftUID: d.draftUID,
  };
}

// A message body of /api/send back as an open draft (a queued message the
// server refused, to correct and send again).
export function draftFromOutgoing(o: Outgoing, id = newId()): Draft {
  const base64Size = (b: string) => Math.floor((b.replace(/=+$/, '').length * 3) / 4);
  return {
    id,
    kind: o.inReplyTo ? 'reply' : 'new',
    from: o.from,
    to: o.to.join(', '),
    cc: o.cc.join(', '),
    bcc: o.bcc.join(', '),
    subject: o.subject,
    html: o.html,
    inReplyTo: o.inReplyTo,
    references: o.references,
    readReceipt: o.readReceipt,
    attachments: o.attachments.map((a) => ({ id: newId('a'), filename: a.filename, mime: a.mime, size: base64Size(a.data), data: a.data, progress: 1 })),
    draftUID: o.draftUID,
    dirty: true,
  };
}

export function draftBody(d: Draft): Outgoing & { prevUID: number } {
  return { ...toOutgoing(d), prevUID: d.draftUID };
}

// Worth keeping as a draft: anything written or addressed.
export function hasContent(d: Draft): boolean {
  return !!(d.to.trim() || d.cc.trim() || d.bcc.trim() || d.subject.trim() || htmlToPlain(d.html) || /<img\b/i.test(d.html) || d.attachments.length);
}

// ---- local storage: open drafts and the pop-out hand-off ------------------------------

export interface ComposeState {
  drafts: Draft[];
  active: string;
}

// Local storage holds a few megabytes: attachments over this size are left
// out of the stored copy (the Drafts folder keeps them once saved).
const STORED_ATTACHMENTS_MAX = 2 * 1024 * 1024;

function cleanDraft(v: unknown): Draft | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const str = (k: string) => (typeof o[k] === 'string' ? (o[k] as string) : '');
  const id = str('id');
  if (!id) return null;
  const kind = (['new', 'reply', 'forward'] as const).find((k) => k === o.kind) ?? 'new';
  const atts = Array.isArray(o.attachments) ? o.attachments : [];
  const uid = Number(o.draftUID);
  return {
    id,
    kind,
    from: str('from'),
    to: str('to'),
    cc: str('cc'),
    bcc: str('bcc'),
    subject: str('subject'),
    html: str('html'),
    inReplyTo: str('inReplyTo'),
    references: str('references'),
    readReceipt: o.readReceipt === true,
    attachments: atts
      .filter((a): a is ComposeAttachment => !!a && typeof a === 'object' && typeof a.data === 'string' && a.data !== '')
      .map((a) => ({
        id: String(a.id || newId('a')),
        filename: String(a.filename ?? ''),
        mime: String(a.mime ?? ''),
        size: Number(a.size) || 0,
        data: a.data,
        progress: 1,
      })),
    draftUID: Number.isInteger(uid) && uid > 0 ? uid : 0,
    dirty: o.dirty === true,
  };
}

function storable(d: Draft): Draft {
  let total = 0;
  const attachments = d.attachments.filter((a) => {
    if (!a.data) return false;
    total += a.data.length;
    return total <= STORED_ATTACHMENTS_MAX;
  });
  return { ...d, attachments };
}

// Open drafts as the last page left them; a send that was still waiting
// comes back as an ordinary draft.
export function loadComposeState(): ComposeState {
  let raw: unknown;
  try {
    raw = JSON.parse(read(KEYS.compose) ?? 'null');
  } catch {
    raw = null;
  }
  const o = (raw && typeof raw === 'object' ? raw : {}) as { drafts?: unknown; active?: unknown };
  const drafts = (Array.isArray(o.drafts) ? o.drafts : []).map(cleanDraft).filter((d): d is Draft => d !== null);
  const active = typeof o.active === 'string' && drafts.some((d) => d.id === o.active) ? o.active : drafts[0]?.id ?? '';
  return { drafts, active };
}

export function saveComposeState(s: ComposeState): void {
  write(KEYS.compose, s.drafts.length ? JSON.stringify({ drafts: s.drafts.map(storable), active: s.active }) : null);
}

export function handToPopout(d: Draft): void {
  write(KEYS.popoutDraft, JSON.stringify(storable(d)));
}

// The draft a pop-out window was opened for; taken once.
export function takePopoutDraft(): Draft | null {
  const raw = read(KEYS.popoutDraft);
  write(KEYS.popoutDraft, null);
  if (raw === null) return null;
  try {
    return cleanDraft(JSON.parse(raw));
  } catch {
    return null;
  }
}
