// Interface texts in the four languages of the client. English is complete
// and part of the bundle; the others (src/lang/) are loaded when chosen and
// fall back to it key by key.
import { LANGS, type Lang } from './storage';
import { isTableLang, pluralCategory } from './datefmt';

const en = {
  appName: 'Kestrune Mail',
  signInTitle: 'Sign in to your mailbox',
  email: 'Email address',
  password: 'Password',
  remember: 'Keep me signed in for a week',
  signIn: 'Sign in',
  signingIn: 'Signing in…',
  verifying: 'Checking that you are a person… {pct}%',
  verified: 'Verification ready',
  twofaTitle: 'Two-step verification',
  twofaPrompt: 'Enter the 6-digit code from your authenticator app, or one of your recovery codes.',
  code: 'Verification code',
  verify: 'Verify',
  back: 'Back',
  setupTitle: 'Set up two-step verification',
  setupRequired: 'Your administrator requires two-step verification for this mailbox.',
  setupScan: 'Scan this code with an authenticator app, or enter the key by hand, then type the 6-digit code it shows.',
  setupKey: 'Key',
  setupConfirm: 'Turn on',
  recoveryTitle: 'Your recovery codes',
  recoveryNote: 'Each code signs you in once if you lose your phone. Save them now: they will not be shown again.',
  recoveryDone: 'I have saved them',
  copy: 'Copy',
  copied: 'Copied',
  signOut: 'Sign out',
  signOutAll: 'Sign out everywhere',
  account: 'Account',
  settings: 'Settings',
  folders: 'Folders',
  newFolder: 'New folder',
  folderName: 'Folder name',
  rename: 'Rename',
  delete: 'Delete',
  deleteFolderConfirm: 'Delete the folder “{name}” and everything in it?',
  create: 'Create',
  cancel: 'Cancel',
  save: 'Save',
  close: 'Close',
  search: 'Search mail',
  searchScope: 'Search in',
  scopeFolder: 'This folder',
  scopeAll: 'All folders',
  scopeSubtree: 'This folder and subfolders',
  resultOrder: 'Order results',
  orderDate: 'Newest first',
  orderRelevance: 'Best match',
  markedRead: 'Marked as read',
  markedUnread: 'Marked as unread',
  starAdded: 'Starred',
  starRemoved: 'Star removed',
  notifyAsk: 'Show a notice when new mail arrives?',
  notifyOn: 'Turn on notices',
  notNow: 'Not now',
  folderActions: 'Actions for folder {name}',
  renameFolder: 'New name for folder {name}',
  folderCreated: 'Folder “{name}” created',
  folderRenamed: 'Folder renamed to “{name}”',
  folderDeleted: 'Folder “{name}” deleted',
  clearSearch: 'Clear search',
  results: 'Search results for “{q}”',
  refresh: 'Refresh',
  noMessages: 'No messages here.',
  loading: 'Loading…',
  sortBy: 'Sort by',
  sortDate: 'Date',
  sortFrom: 'Sender',
  sortSubject: 'Subject',
  sortStar: 'Starred',
  ascending: 'Oldest first',
  descending: 'Newest first',
  today: 'Today',
  yesterday: 'Yesterday',
  thisWeek: 'Earlier this week',
  thisMonth: 'Earlier this month',
  older: 'Older',
  prevPage: 'Newer messages',
  nextPage: 'Older messages',
  pageOf: '{from}–{to} of {total}',
  noSubject: '(no subject)',
  unknownSender: '(unknown sender)',
  selectMessage: 'Select a message to read it.',
  markRead: 'Mark as read',
  markUnread: 'Mark as unread',
  star: 'Star',
  unstar: 'Remove star',
  archive: 'Archive',
  moveTo: 'Move to…',
  spam: 'Report spam',
  notSpam: 'Not spam',
  undo: 'Undo',
  moved: 'Moved to {folder}',
  deleted: 'Message deleted',
  reportedSpam: 'Reported as spam',
  markedNotSpam: 'Moved to the inbox',
  from: 'From',
  to: 'To',
  cc: 'Cc',
  replyTo: 'Reply-To',
  date: 'Date',
  attachments: 'Attachments',
  download: 'Download {name}',
  rawSource: 'View source',
  imagesBlocked: 'Remote images are hidden to protect your privacy.',
  showImages: 'Show images',
  alwaysShowImages: 'Always show images',
  trackers: 'Tracking found: {list}',
  verdict_verified: 'Verified sender',
  verdict_caution: 'Be careful with this message',
  verdict_unknown: 'Sender not verified',
  verdict_spoof: 'This message may be forged',
  signedBy: 'signed by {domain}',
  unsubscribeAvail: 'This is a mailing list. You can unsubscribe:',
  unsubscribeWeb: 'on the web',
  unsubscribeMail: 'by email to {addr}',
  unsubStale: 'You unsubscribed from this sender, but mail still arrives.',
  receiptAsked: '{addr} asked for a read receipt.',
  conversations: 'Conversations',
  messagesInThread: { one: '{n} message', other: '{n} messages' } as Text,
  palette: 'Command palette',
  palettePlaceholder: 'Type a command…',
  noCommands: 'No matching command.',
  theme: 'Theme',
  themeLight: 'Light',
  themeDark: 'Dark',
  themeSystem: 'System',
  language: 'Language',
  langAuto: 'Automatic',
  previewPane: 'Reading pane',
  paneRight: 'Right',
  paneBottom: 'Bottom',
  paneOff: 'Off',
  density: 'Density',
  densitySlim: 'Slim',
  densityRegular: 'Regular',
  densityRelaxed: 'Relaxed',
  markReadSetting: 'Mark as read',
  markReadImmediate: 'At once',
  markReadDelay2: 'After 2 seconds',
  markReadDelay5: 'After 5 seconds',
  markReadNever: 'Never',
  checkPeriod: 'Check for mail every',
  seconds: '{n} s',
  off: 'Off',
  showSnippets: 'Show previews in the list',
  groupByDate: 'Group by date',
  conversationsSetting: 'Group messages into conversations',
  showImagesSetting: 'Show remote images without asking',
  pageSize: 'Messages per page',
  inboxLayout: 'Inbox layout',
  layoutCategories: 'Category tabs',
  layoutSimple: 'One list',
  layoutSplits: 'Splits',
  twofaSettings: 'Two-step verification',
  twofaOn: 'Two-step verification is on.',
  twofaOff: 'Two-step verification is off.',
  twofaUnavailable: 'Two-step verification is not offered on this server.',
  twofaEnable: 'Set up',
  twofaDisable: 'Turn off',
  twofaRegen: 'New recovery codes',
  confirmPassword: 'Confirm with your password',
  general: 'General',
  saved: 'Settings saved',
  cat_primary: 'Primary',
  cat_social: 'Social',
  cat_promotions: 'Promotions',
  cat_updates: 'Updates',
  cat_forums: 'Forums',
  categories: 'Inbox categories',
  shortcuts: 'Keyboard shortcuts',
  offline: 'You are offline. Showing the last loaded mail.',
  folder_inbox: 'Inbox',
  folder_drafts: 'Drafts',
  folder_sent: 'Sent',
  folder_archive: 'Archive',
  folder_junk: 'Junk',
  folder_trash: 'Trash',
  unreadCount: '{n} unread',
  newMail: { one: '{n} new message', other: '{n} new messages' } as Text,
  starred: 'Starred',
  attachment: 'Has attachments',
  unread: 'Unread',
  messageList: 'Messages',
  reader: 'Message',
  mainMenu: 'Main menu',
  skipToList: 'Skip to the message list',
  requestFailed: 'Request failed',
  openInNewTab: 'Links open in a new tab.',
  sc_next: 'Next message',
  sc_prev: 'Previous message',
  sc_open: 'Open message',
  sc_search: 'Search',
  sc_palette: 'Command palette',
  sc_archive: 'Archive',
  sc_delete: 'Delete',
  sc_star: 'Star',
  sc_read: 'Read / unread',
  sc_spam: 'Report spam',
  sc_help: 'Show shortcuts',
  compose: 'Compose',
  reply: 'Reply',
  replyAll: 'Reply all',
  forward: 'Forward',
  editDraft: 'Edit draft',
  sendReceipt: 'Send receipt',
  receiptSent: 'Read receipt sent',
  outboxSent: 'Queued messages sent: {n}',
  subject: 'Subject',
  bcc: 'Bcc',
  addCcBcc: 'Cc / Bcc',
  quoteWrote: 'On {date}, {who} wrote:',
  quoteForwarded: '---------- Forwarded message ----------',
  sendingProgress: 'Sending… {pct}%',
  sendingIn: 'Sending in {n} s…',
  messageSent: 'Message sent',
  sendUndone: 'Sending undone',
  queuedOffline: 'No connection — queued; it will send when you\'re back online',
  needRecipient: 'Add at least one recipient.',
  stillReading: 'Wait until the attachments are read.',
  draftSaving: 'Saving draft…',
  draftSaved: 'Draft saved',
  draftDiscarded: 'Draft discarded',
  popupBlocked: 'The browser blocked the new window.',
  readFailed: 'Could not read {name}',
  newMessage: 'New message',
  composeArea: 'Compose',
  openDrafts: 'Open drafts',
  minimise: 'Minimise',
  restore: 'Restore',
  popOut: 'Open in a new window',
  closeDraft: 'Close and keep draft',
  discardDraft: 'Discard draft',
  messageBody: 'Message',
  readingFile: 'Reading {name}',
  removeAttachment: 'Remove {name}',
  send: 'Send',
  attachFiles: 'Attach files',
  insertTemplate: 'Insert template',
  requestReceipt: 'Request read receipt',
  linkPrompt: 'Link address',
  formatting: 'Formatting',
  bold: 'Bold',
  italic: 'Italic',
  underline: 'Underline',
  bulletList: 'Bulleted list',
  numberList: 'Numbered list',
  quoteBlock: 'Quote',
  insertLink: 'Insert link',
  clearFormat: 'Clear formatting',
  signatures: 'Signatures',
  templates: 'Templates',
  identities: 'Identities',
  noSignatures: 'No signatures yet.',
  noTemplates: 'No templates yet.',
  signatureN: 'Signature {n}',
  templateN: 'Template {n}',
  name: 'Name',
  plainText: 'Plain text',
  signatureText: 'Signature',
  templateBody: 'Template text',
  removeEntry: 'Remove {name}',
  addSignature: 'Add signature',
  addTemplate: 'Add template',
  placeholdersHelp: 'Placeholders: {{first_name}}, {{email}}, {{date}}, {{time}}, {{me}}.',
  sigDefault: 'Default signature',
  identitiesHelp: 'Your mailbox and the addresses forwarded to it. Each can have its own name and signatures.',
  primaryAddress: 'main address',
  displayName: 'Display name',
  sigForNew: 'Signature for new messages',
  sigForReply: 'Signature for replies and forwards',
  composeSettings: 'Writing',
  undoSendSetting: 'Undo send',
  replyPosition: 'Reply position',
  replyAboveOpt: 'Above the quoted message',
  replyBelowOpt: 'Below the quoted message',
  readReceiptsSetting: 'Read receipts asked of me',
  receiptsAsk: 'Ask each time',
  receiptsAlways: 'Always send',
  receiptsNever: 'Never send',
  composeFontSetting: 'Editor font',
  fontSans: 'Sans serif',
  fontSerif: 'Serif',
  fontMono: 'Monospace',
  composeSizeSetting: 'Editor text size',
  signatureOnSetting: 'Insert a signature into new messages and replies',
  defaultSigNewSetting: 'Signature for new messages',
  defaultSigReplySetting: 'Signature for replies',
  sigFirst: 'First in the list',
  sigPlacementSetting: 'Signature in replies',
  sigAbove: 'Above the quoted text',
  sigBelow: 'Below the quoted text',
  sc_compose: 'New message',
  sc_reply: 'Reply',
  sc_replyAll: 'Reply all',
  sc_forward: 'Forward',
  sc_send: 'Send (in the compose area)',
  outboxRefused: 'Not sent: {subject}',
  openAsDraft: 'Open as draft',
  discard: 'Discard',
  twofaReset: 'Set up again',
  qrAlt: 'QR code for the authenticator app',
  attachMissing: 'These attachments could not be added: {names}',
  sizeB: '{n} B',
  sizeKB: '{n} KB',
  sizeMB: '{n} MB',
  // Compose safety and the phone layout.
  badAddress: 'Not a valid address: {addr}',
  removeRecipient: 'Remove {addr}',
  sendEmptyTitle: 'Send this message?',
  sendEmptySubject: 'The message has no subject.',
  sendEmptyBody: 'The message has no text.',
  sendEmptyBoth: 'The message has no subject and no text.',
  sendAnyway: 'Send anyway',
  keepWriting: 'Keep writing',
  moreTabs: 'More ({n})',
};

// A text that depends on a count {n}: one form per plural category of the
// language (Intl.PluralRules); "other" is required and stands in for any
// category left out.
export interface Plural {
  one?: string;
  two?: string;
  few?: string;
  many?: string;
  zero?: string;
  other: string;
}
export type Text = string | Plural;

export type Key = keyof typeof en;
export type Dict = Partial<Record<Key, Text>>;

type Loader = () => Promise<{ default: Dict }>;
const loaders: Record<Exclude<Lang, 'en'>, Loader> = {
  ru: () => import('./lang/ru'),
  uk: () => import('./lang/uk'),
  pl: () => import('./lang/pl'),
};

const dicts: Partial<Record<Lang, Dict>> = { en };
// The load of each language, started once.
const loading: Partial<Record<Lang, Promise<Dict>>> = {};

let current: Lang = 'en';
// The language asked for last: a slower load of an earlier choice does not
// switch after it.
let wanted: Lang = 'en';

// The language to use: the stored choice, else the browser's language when
// the client has it, else English.
export function pickLang(stored: string, browser: readonly string[]): Lang {
  if ((LANGS as readonly string[]).includes(stored)) return stored as Lang;
  for (const b of browser) {
    const base = b.toLowerCase().split('-')[0];
    if ((LANGS as readonly string[]).includes(base)) return base as Lang;
  }
  return 'en';
}

function switchTo(l: Lang): void {
  current = l;
  if (typeof document !== 'undefined') document.documentElement.lang = l;
}

function load(l: Exclude<Lang, 'en'>): Promise<Dict> {
  const p = (loading[l] ??= loaders[l]().then((m) => (dicts[l] = m.default)));
  // A failed load (offline before it was ever cached) is not kept: the
  // next choice of the language asks for it again.
  p.catch(() => {
    if (loading[l] === p) delete loading[l];
  });
  return p;
}

// Switches the interface to l: at once when its texts are at hand (always
// for English), else when its dictionary has loaded. Until then the texts
// stay in the language before, never a mix; if it cannot be loaded, they
// stay so and the promise rejects.
export function setLanguage(l: Lang): Promise<void> {
  wanted = l;
  if (l === 'en' || dicts[l]) {
    switchTo(l);
    return Promise.resolve();
  }
  return load(l).then(() => {
    if (wanted === l) switchTo(l);
  });
}

// Runs first() (the first render) once the texts of l can be shown: at once
// for English or a language already loaded, else when its dictionary
// arrives, so that the first screen never changes language under the user;
// in English when it cannot be loaded. Resolves when first() has run.
export function startIn(l: Lang, first: () => void): Promise<void> {
  const switching = setLanguage(l);
  if (current !== l) return switching.then(first, first);
  first();
  return Promise.resolve();
}

export function language(): Lang {
  return current;
}

const pluralRules = new Map<Lang, Intl.PluralRules>();

// The form of a plural text for the count n in language l.
export function pluralForm(text: Plural, n: number, l: Lang): string {
  // The interface languages' rules from a table (no ICU data on the first paint).
  if (isTableLang(l)) return text[pluralCategory(n, l)] ?? text.other;
  let rules = pluralRules.get(l);
  if (!rules) pluralRules.set(l, (rules = new Intl.PluralRules(l)));
  return text[rules.select(n)] ?? text.other;
}

export function t(key: Key, vars?: Record<string, string | number>): string {
  const text: Text = dicts[current]?.[key] ?? (en as Record<Key, Text>)[key];
  let s = typeof text === 'string' ? text : pluralForm(text, Number(vars?.n ?? 0), dicts[current]?.[key] ? current : 'en');
  if (vars) for (const [k, v] of Object.entries(vars)) s = s.split(`{${k}}`).join(String(v));
  return s;
}
