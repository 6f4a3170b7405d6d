// The compose area: several drafts in tabs, autosaved to the Drafts folder,
// sent after the undo time, queued in the outbox when the browser is
// offline, and movable to a window of its own. Loaded on first use.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import {
  ApiError,
  DEFAULT_SETTINGS,
  buildURL,
  call,
  errText,
  interpret,
  post,
  type Me,
  type Message,
  type Settings,
} from '../api';
import {
  SIG_CLASS,
  blankDraft,
  draftBody,
  fillTemplate,
  forwardQuote,
  forwardSubject,
  formatAddr,
  handToPopout,
  hasContent,
  identityFrom,
  initialBody,
  loadComposeState,
  newId,
  pickSignature,
  referencesFor,
  replyQuote,
  replyRecipients,
  replySubject,
  saveComposeState,
  signatureBlock,
  splitAddrs,
  takePopoutDraft,
  textToHTML,
  toOutgoing,
  draftFromOutgoing,
  bareAddr,
  type ComposeAttachment,
  type Draft,
  type Identity,
  type MailTemplate,
  type Outgoing,
  type QuoteWords,
  type SignatureEntry,
} from '../compose';
import { language, t, type Key } from '../i18n';
import { REWRITE_MODES, rewriteProblem, utf8Bytes, type RewriteMode } from '../assistant';
import { formatSize, fullDate } from '../mailutil';
import { browserOutbox, entryFor } from '../outbox';
import { ActionSelect } from './Controls';
import { Icon } from './Icons';
import { RecipientInput, RichArea, insertHTML, readBase64 } from './ComposeEditor';
import { confineHTML } from '../confine';
import { WhenPicker, whenText } from './Snooze';
import { Dialog } from './Dialog';
import { emptyParts, type EmptyParts } from '../recipients';

export type ComposeKind = 'new' | 'reply' | 'replyAll' | 'forward' | 'edit' | 'outbox';

export interface ComposeRequest {
  seq: number;
  kind: ComposeKind;
  message?: Message;
  folder?: string;
  // kind "outbox": a queued message the server refused, to edit.
  outgoing?: Outgoing;
  // kind "new": the recipients to start with ("Name <addr>, …").
  to?: string;
  // A reply's first words (the assistant's draft), as plain text.
  body?: string;
}

export interface ComposeToast {
  text: string;
  undo?: () => void;
  error?: boolean;
}

interface Props {
  me: Me;
  settings: Settings;
  request: ComposeRequest | null;
  onToast(t: ComposeToast | null): void;
  onSent?(): void;
  // A window of its own with this one draft; it closes when done.
  popout?: Draft;
  // The assistant is on: the rewrite of the draft is offered.
  assistant?: boolean;
}

const AUTOSAVE_MS = 2500;
const FONTS: Record<Settings['composeFont'], string> = {
  sans: 'var(--font)',
  serif: 'Georgia, "Times New Roman", serif',
  mono: 'ui-monospace, Menlo, monospace',
};

function quoteWords(): QuoteWords {
  return {
    wrote: t('quoteWrote'),
    forwarded: t('quoteForwarded'),
    from: t('from'),
    to: t('to'),
    date: t('date'),
    subject: t('subject'),
  };
}


// POST with upload progress (fetch reports none).
function postWithProgress<T>(path: string, body: unknown, onProgress: (p: number) => void): Promise<T> {
  return new Promise((res, rej) => {
    const x = new XMLHttpRequest();
    x.open('POST', path);
    x.setRequestHeader('Content-Type', 'application/json');
    x.upload.onprogress = (e) => e.lengthComputable && onProgress(e.loaded / e.total);
    x.onload = () => {
      try {
        res(
          interpret({
            status: x.status,
            ok: x.status >= 200 && x.status < 300,
            contentType: x.getResponseHeader('Content-Type') ?? '',
            text: x.responseText,
          }) as T,
        );
      } catch (e) {
        rej(e);
      }
    };
    x.onerror = () => rej(new ApiError(t('requestFailed'), 0, null));
    x.send(JSON.stringify(body));
  });
}

// The attachments of a message on the server, read into the compose form.
// The message's attachments, each fetched on its own: one that fails is
// named in `missing` and the others are kept.
async function fetchAttachments(m: Message, folder: string): Promise<{ list: ComposeAttachment[]; missing: string[] }> {
  const list: ComposeAttachment[] = [];
  const missing: string[] = [];
  for (const a of m.attachments ?? []) {
    const filename = a.filename || a.part;
    try {
      const r = await fetch(buildURL('/api/attachment', { folder, uid: m.uid, part: a.part }), { credentials: 'same-origin' });
      if (!r.ok) throw new Error(String(r.status));
      const blob = await r.blob();
      list.push({ id: newId('a'), filename, mime: a.mime, size: blob.size, data: await readBase64(blob), progress: 1 });
    } catch {
      missing.push(filename);
    }
  }
  return { list, missing };
}

// The UID in the drafts of the message with this Message-ID (0 if none).
async function cancelledDraftUID(messageId: string): Promise<number> {
  const bare = (x: string) => x.trim().replace(/^<|>$/g, '');
  const folders = await call<{ folders: { path: string; special: string }[] | null }>('/api/folders');
  const drafts = (folders.folders ?? []).find((f) => f.special === 'drafts')?.path ?? 'Drafts';
  const list = await call<{ messages: { uid: number; messageId: string }[] | null }>('/api/messages', { query: { folder: drafts } });
  return (list.messages ?? []).find((m) => bare(m.messageId) === bare(messageId))?.uid ?? 0;
}

export function Composer({ me, settings, request, onToast, onSent, popout, assistant }: Props) {
  const [drafts, setDrafts] = useState<Draft[]>(() => {
    if (popout) return [popout];
    return loadComposeState().drafts.map((d) => ({ ...d, sending: false }));
  });
  const [active, setActive] = useState<string>(() => (popout ? popout.id : loadComposeState().active));
  const [identities, setIdentities] = useState<Identity[]>([]);
  // The draft whose send time is being picked.
  const [laterFor, setLaterFor] = useState<string | null>(null);
  const [sigs, setSigs] = useState<SignatureEntry[]>([]);
  const [templates, setTemplates] = useState<TemplateList>([]);
  const [showCc, setShowCc] = useState<Record<string, boolean>>({});
  const [status, setStatus] = useState<Record<string, string>>({});
  const [minimised, setMinimised] = useState(false);
  // A send held for the question about an empty subject or body.
  const [asking, setAsking] = useState<{ id: string; parts: Exclude<EmptyParts, null> } | null>(null);
  // Drafts whose writer has said to send them without subject or body.
  const confirmedEmpty = useRef(new Set<string>());

  const latest = useRef(drafts);
  latest.current = drafts;
  const editor = useRef<HTMLDivElement | null>(null);
  // The assistant's rewrite of the draft (its screen loads on demand).
  const [rewrite, setRewrite] = useState<{ id: string; text: string; mode: RewriteMode; target: RewriteTarget } | null>(null);
  const [aiMod, setAiMod] = useState<typeof import('./Assistant') | null>(null);
  const revs = useRef(new Map<string, number>());
  const chains = useRef(new Map<string, Promise<unknown>>());
  const changedAt = useRef(new Map<string, number>());
  const sendTimers = useRef(new Map<string, number>());

  const find = (id: string) => latest.current.find((d) => d.id === id);
  const update = (id: string, change: Partial<Draft>, edit = true) => {
    if (edit) {
      revs.current.set(id, (revs.current.get(id) ?? 0) + 1);
      changedAt.current.set(id, Date.now());
    }
    const next = latest.current.map((d) => (d.id === id ? { ...d, ...change, ...(edit ? { dirty: true } : {}) } : d));
    latest.current = next;
    setDrafts(next);
  };
  const removeDraft = (id: string) => {
    const next = latest.current.filter((d) => d.id !== id);
    latest.current = next;
    setDrafts(next);
    setActive((a) => (a === id ? next.filter((d) => !d.sending)[0]?.id ?? '' : a));
  };

  // ---- loading and keeping ----------------------------------------------------

  useEffect(() => () => sendTimers.current.forEach((id) => clearTimeout(id)), []);

  useEffect(() => {
    if (!popout) saveComposeState({ drafts, active });
  }, [drafts, active]);

  // Autosave: a changed draft goes to the Drafts folder once typing pauses.
  useEffect(() => {
    const id = setInterval(() => {
      for (const d of latest.current) {
        if (!d.dirty || d.sending || !hasContent(d)) continue;
        if (Date.now() - (changedAt.current.get(d.id) ?? 0) < AUTOSAVE_MS) continue;
        if (chains.current.has(d.id)) continue;
        saveDraft(d.id).catch(() => {});
      }
    }, 700);
    return () => clearInterval(id);
  }, []);

  // Saves run one after another per draft, each replacing the previous copy.
  function queued<T>(id: string, f: () => Promise<T>): Promise<T> {
    const prev = chains.current.get(id) ?? Promise.resolve();
    const next = prev.then(f, f);
    const tail = next.catch(() => {});
    chains.current.set(id, tail);
    tail.then(() => chains.current.get(id) === tail && chains.current.delete(id));
    return next;
  }

  function saveDraft(id: string): Promise<void> {
    return queued(id, async () => {
      const d = find(id);
      if (!d || d.sending) return;
      const rev = revs.current.get(id) ?? 0;
      setStatus((s) => ({ ...s, [id]: t('draftSaving') }));
      try {
        const a = await post<{ uid: number; folder: string }>('/api/draft', draftBody(d));
        const clean = (revs.current.get(id) ?? 0) === rev;
        update(id, { draftUID: a.uid || d.draftUID, ...(clean ? { dirty: false } : {}) }, false);
        setStatus((s) => ({ ...s, [id]: t('draftSaved') }));
      } catch (e) {
        setStatus((s) => ({ ...s, [id]: errText(e) }));
        throw e;
      }
    });
  }

  // ---- opening drafts ----------------------------------------------------------

  const primary = identities.find((i) => i.primary);
  const identityOf = (from: string) => {
    const a = bareAddr(from).toLowerCase();
    return identities.find((i) => i.address.toLowerCase() === a);
  };
  const defaultFrom = () => (primary ? identityFrom(primary) : me.mailbox);

  const open = (d: Draft) => {
    const next = [...latest.current, d];
    latest.current = next;
    setDrafts(next);
    setActive(d.id);
    setMinimised(false);
  };

  async function build(req: ComposeRequest): Promise<Draft | null> {
    const d = blankDraft(defaultFrom());
    // The original's HTML goes into this page: confined to its place.
    const m = req.message?.isHTML ? { ...req.message, html: confineHTML(req.message.html ?? '') } : req.message;
    if (req.kind === 'outbox' && req.outgoing) {
      const back = draftFromOutgoing(req.outgoing, d.id);
      return { ...back, html: confineHTML(back.html) };
    }
    const attachmentsOf = async (msg: Message, folder: string) => {
      const { list, missing } = await fetchAttachments(msg, folder);
      if (missing.length) onToast({ text: t('attachMissing', { names: missing.join(', ') }), error: true });
      return list;
    };
    const sigFor = (reply: boolean) => signatureBlock(pickSignature(sigs, identityOf(d.from), settings, reply));
    if (req.kind === 'new' || !m) {
      if (req.to) d.to = req.to;
      d.html = initialBody({ quote: '', signature: sigFor(false), replyAbove: true, signatureBelow: false });
      return d;
    }
    const folder = req.folder ?? 'INBOX';
    const when = fullDate(m.date, language());
    if (req.kind === 'edit') {
      d.kind = 'new';
      d.from = m.from?.[0] ? formatAddr(m.from[0]) : d.from;
      d.to = (m.to ?? []).map(formatAddr).join(', ');
      d.cc = (m.cc ?? []).map(formatAddr).join(', ');
      d.subject = m.subject;
      d.html = m.isHTML ? m.html ?? '' : textToHTML(m.text ?? '');
      d.references = m.references;
      d.draftUID = m.uid;
      d.attachments = await attachmentsOf(m, folder);
      return d;
    }
    // Replies go out from the identity the message was sent to.
    const mine = identities.map((i) => i.address).concat(me.mailbox);
    const addressed = [...(m.to ?? []), ...(m.cc ?? [])].map((a) => a.addr.toLowerCase());
    const via = identities.find((i) => addressed.includes(i.address.toLowerCase()));
    if (via) d.from = identityFrom(via);
    if (req.kind === 'forward') {
      d.kind = 'forward';
      d.subject = forwardSubject(m.subject);
      d.attachments = await attachmentsOf(m, folder);
      d.html = initialBody({
        quote: forwardQuote(m, when, quoteWords()),
        signature: sigFor(true),
        replyAbove: true,
        signatureBelow: settings.signaturePlacement === 'below',
      });
      return d;
    }
    const r = replyRecipients(m, req.kind === 'replyAll', mine);
    d.kind = 'reply';
    d.to = r.to.join(', ');
    d.cc = r.cc.join(', ');
    d.subject = replySubject(m.subject);
    d.inReplyTo = m.messageId;
    d.references = referencesFor(m);
    d.html = initialBody({
      quote: replyQuote(m, when, quoteWords()),
      signature: sigFor(true),
      replyAbove: settings.replyAbove,
      signatureBelow: settings.signaturePlacement === 'below',
      text: req.body,
    });
    return d;
  }

  // Identities, signatures and templates are read afresh for every new
  // draft, so changes made in the settings apply at once.
  const loadLists = () =>
    Promise.all([
      call<{ identities: Identity[] | null }>('/api/identities').then((a) => setIdentities(a.identities ?? [])),
      call<{ signatures: SignatureEntry[] | null }>('/api/signatures').then((a) => setSigs(a.signatures ?? [])),
      call<{ templates: MailTemplate[] | null }>('/api/templates').then((a) => setTemplates(a.templates ?? [])),
    ]).catch(() => {});
  useEffect(() => {
    if (!request) loadLists();
  }, []);
  const lastSeq = useRef(0);
  const pendingReq = useRef<ComposeRequest | null>(null);
  useEffect(() => {
    if (!request || request.seq === lastSeq.current) return;
    lastSeq.current = request.seq;
    pendingReq.current = request;
    loadLists().then(() => {
      // Wait one render so the loaded lists are in the closures.
      setTimeout(() => {
        const req = pendingReq.current;
        pendingReq.current = null;
        if (req) buildRef.current(req).then((d) => d && open(d), (e) => onToast({ text: errText(e), error: true }));
      }, 0);
    });
  }, [request?.seq]);
  const buildRef = useRef(build);
  buildRef.current = build;

  // ---- sending -----------------------------------------------------------------

  async function deliver(id: string) {
    sendTimers.current.delete(id);
    const d = find(id);
    if (!d) return;
    const out: Outgoing = toOutgoing(d);
    const heavy = out.attachments.length > 0 || out.html.length > 200000;
    try {
      if (heavy) {
        onToast({ text: t('sendingProgress', { pct: 0 }) });
        await postWithProgress('/api/send', out, (p) => onToast({ text: t('sendingProgress', { pct: Math.round(p * 100) }) }));
      } else {
        await post('/api/send', out);
      }
      removeDraft(id);
      onToast({ text: t('messageSent') });
      onSent?.();
      if (popout) close();
    } catch (e) {
      if (typeof navigator !== 'undefined' && !navigator.onLine) {
        try {
          await browserOutbox.add(entryFor(out, me.mailbox));
          removeDraft(id);
          onToast({ text: t('queuedOffline') });
          if (popout) close();
          return;
        } catch {
          // no database: keep the draft open below
        }
      }
      update(id, { sending: false }, false);
      setActive(id);
      setMinimised(false);
      onToast({ text: errText(e), error: true });
    }
  }

  // The body's own words: the signature does not count.
  function ownBody(d: Draft): { text: string; image: boolean } {
    const box = document.createElement('div');
    box.innerHTML = d.id === cur?.id && editor.current ? editor.current.innerHTML : d.html;
    box.querySelectorAll(`.${SIG_CLASS}`).forEach((x) => x.remove());
    return { text: box.textContent ?? '', image: !!box.querySelector('img') };
  }

  // Starts the assistant's rewrite of the selected text, or of the draft's
  // own words (without the quote and the signature) when nothing is selected.
  function startRewrite(id: string, mode: RewriteMode) {
    const el = editor.current;
    if (!el) return;
    const target = rewriteTarget(el);
    const problem = rewriteProblem(target.text);
    if (problem) {
      setStatus((s) => ({ ...s, [id]: problem === 'empty' ? t('aiRewriteEmpty') : t('aiRewriteTooLong', { n: utf8Bytes(target.text) }) }));
      return;
    }
    setStatus((s) => ({ ...s, [id]: '' }));
    if (!aiMod) import('./Assistant').then((m) => setAiMod(() => m), (e) => onToast({ text: errText(e), error: true }));
    setRewrite({ id, text: target.text, mode, target });
  }

  function takeRewrite(text: string) {
    const r = rewrite;
    setRewrite(null);
    const el = editor.current;
    if (!r || !el) return;
    applyRewrite(el, r.target, text);
    update(r.id, { html: el.innerHTML });
    el.focus();
  }

  async function send(id: string, sure = false) {
    const d = find(id);
    if (!d || d.sending) return;
    if (!splitAddrs(d.to).length && !splitAddrs(d.cc).length && !splitAddrs(d.bcc).length) {
      setStatus((s) => ({ ...s, [id]: t('needRecipient') }));
      return;
    }
    // An empty subject or body is asked about once; the answer holds for
    // this draft.
    if (!sure && !confirmedEmpty.current.has(id)) {
      const body = ownBody(d);
      const parts = emptyParts(d.subject, body.text, body.image, d.attachments.length);
      if (parts) {
        setAsking({ id, parts });
        return;
      }
    }
    if (sure) confirmedEmpty.current.add(id);
    if (d.attachments.some((a) => !a.data)) {
      setStatus((s) => ({ ...s, [id]: t('stillReading') }));
      return;
    }
    update(id, { sending: true }, false);
    setActive((a) => (a === id ? latest.current.filter((x) => !x.sending)[0]?.id ?? '' : a));
    // A save still running decides which copy in Drafts the send removes.
    await (chains.current.get(id) ?? Promise.resolve());
    const wait = Math.max(0, settings.undoSend) * 1000;
    if (!wait) {
      deliver(id);
      return;
    }
    // The server holds the message for the undo time when it can (the send
    // then happens even if this page closes); else this page waits.
    if (await holdOnServer(id, wait)) return;
    const timer = window.setTimeout(() => deliver(id), wait);
    sendTimers.current.set(id, timer);
    onToast({
      text: t('sendingIn', { n: settings.undoSend }),
      undo: () => {
        if (sendTimers.current.get(id) !== timer) return;
        clearTimeout(timer);
        sendTimers.current.delete(id);
        update(id, { sending: false }, false);
        setActive(id);
        setMinimised(false);
        onToast({ text: t('sendUndone') });
      },
    });
  }

  // Undo send held by the server: the message is scheduled undoSend seconds
  // ahead; Undo cancels it (the server moves it back to the drafts, where
  // this draft's next save replaces it). False when the server cannot hold
  // it, so the caller waits here instead.
  async function holdOnServer(id: string, wait: number): Promise<boolean> {
    const d = find(id);
    if (!d) return true;
    const out = toOutgoing(d);
    if (out.attachments.length > 0 || out.html.length > 200000) return false;
    let messageId = '';
    try {
      const a = await post<{ ok: boolean; messageId: string }>('/api/schedule', { ...out, sendAt: Math.ceil((Date.now() + wait) / 1000) });
      messageId = a.messageId;
    } catch {
      return false;
    }
    if (!messageId) return false;
    const timer = window.setTimeout(() => {
      sendTimers.current.delete(id);
      removeDraft(id);
      onToast({ text: t('messageSent') });
      onSent?.();
      if (popout) close();
    }, wait);
    sendTimers.current.set(id, timer);
    onToast({
      text: t('sendingIn', { n: settings.undoSend }),
      undo: () => {
        if (sendTimers.current.get(id) !== timer) return;
        clearTimeout(timer);
        sendTimers.current.delete(id);
        post('/api/schedule/cancel', { messageId }).then(
          async () => {
            // The server's copy is the draft now: find it, so that saves replace it.
            const uid = await cancelledDraftUID(messageId).catch(() => 0);
            update(id, { sending: false, draftUID: uid, dirty: false }, false);
            setActive(id);
            setMinimised(false);
            onToast({ text: t('sendUndone') });
          },
          (e) => {
            // Too late: it is on its way.
            removeDraft(id);
            onToast({ text: errText(e), error: true });
            onSent?.();
          },
        );
      },
    });
    return true;
  }

  // Hands the message to the server, to be sent at ms; it waits in the
  // Scheduled folder until then.
  async function sendLater(id: string, ms: number) {
    const d = find(id);
    if (!d || d.sending) return;
    if (!splitAddrs(d.to).length && !splitAddrs(d.cc).length && !splitAddrs(d.bcc).length) {
      setStatus((s) => ({ ...s, [id]: t('needRecipient') }));
      return;
    }
    if (d.attachments.some((a) => !a.data)) {
      setStatus((s) => ({ ...s, [id]: t('stillReading') }));
      return;
    }
    update(id, { sending: true }, false);
    await (chains.current.get(id) ?? Promise.resolve());
    try {
      await post('/api/schedule', { ...toOutgoing(find(id) ?? d), sendAt: Math.floor(ms / 1000) });
      removeDraft(id);
      onToast({ text: t('scheduledFor', { when: whenText(ms) }) });
      onSent?.();
      if (popout) close();
    } catch (e) {
      update(id, { sending: false }, false);
      setActive(id);
      onToast({ text: errText(e), error: true });
    }
  }

  // ---- closing, discarding, popping out -------------------------------------------

  function close() {
    if (popout) window.close();
  }

  async function closeDraft(id: string) {
    const d = find(id);
    if (!d) return;
    if (hasContent(d) && (d.dirty || !d.draftUID)) {
      try {
        await saveDraft(id);
      } catch (e) {
        onToast({ text: errText(e), error: true });
        return;
      }
      onToast({ text: t('draftSaved') });
    }
    removeDraft(id);
    if (popout) close();
  }

  async function discard(id: string) {
    const d = find(id);
    if (!d) return;
    removeDraft(id);
    await (chains.current.get(id) ?? Promise.resolve());
    const uid = d.draftUID || find(id)?.draftUID || 0;
    if (uid) post('/api/draft/delete', { uid }).catch((e) => onToast({ text: errText(e), error: true }));
    onToast({ text: t('draftDiscarded') });
    if (popout) close();
  }

  async function popOut(id: string) {
    await (chains.current.get(id) ?? Promise.resolve());
    const d = find(id);
    if (!d) return;
    handToPopout(d);
    const w = window.open('/?popout=1', `wm-compose-${d.id}`, 'popup,width=780,height=760');
    if (w) removeDraft(id);
    else onToast({ text: t('popupBlocked'), error: true });
  }

  // ---- attachments ---------------------------------------------------------------

  function addFiles(id: string, files: File[]) {
    for (const f of files) {
      const att: ComposeAttachment = { id: newId('a'), filename: f.name, mime: f.type, size: f.size, data: '', progress: 0 };
      const patchAtt = (change: Partial<ComposeAttachment>, edit = false) => {
        const d = find(id);
        if (d) update(id, { attachments: d.attachments.map((a) => (a.id === att.id ? { ...a, ...change } : a)) }, edit);
      };
      const d = find(id);
      if (!d) continue;
      update(id, { attachments: [...d.attachments, att] });
      readBase64(f, (p) => patchAtt({ progress: p })).then(
        (data) => patchAtt({ data, progress: 1 }, true),
        () => {
          const cur = find(id);
          if (cur) update(id, { attachments: cur.attachments.filter((a) => a.id !== att.id) });
          onToast({ text: t('readFailed', { name: f.name }), error: true });
        },
      );
    }
  }

  // ---- identity, signature, template ------------------------------------------------

  function changeFrom(d: Draft, from: string) {
    update(d.id, { from });
    const el = editor.current;
    if (!el) return;
    const sig = pickSignature(sigs, identityOf(from), settings, d.kind !== 'new');
    const old = el.querySelector(`.${SIG_CLASS}`);
    const block = signatureBlock(sig);
    if (old) {
      if (block) old.outerHTML = block;
      else old.remove();
    } else if (block && d.kind === 'new') {
      el.insertAdjacentHTML('beforeend', block);
    } else return;
    update(d.id, { html: el.innerHTML });
  }

  function useTemplate(d: Draft, templateId: string) {
    const tpl = templates.find((x) => x.id === templateId);
    const el = editor.current;
    if (!tpl || !el) return;
    const html = fillTemplate(tpl.body, { to: d.to, me: me.mailbox, now: new Date(), locale: language() });
    insertHTML(el, html);
    update(d.id, { html: el.innerHTML });
  }

  // ---- view --------------------------------------------------------------------------

  const visible = drafts.filter((d) => !d.sending);
  const cur = visible.find((d) => d.id === active) ?? visible[0];
  const editorStyle = useMemo(
    () => ({ fontFamily: FONTS[settings.composeFont] ?? FONTS.sans, fontSize: `${settings.composeSize || DEFAULT_SETTINGS.composeSize}px` }),
    [settings.composeFont, settings.composeSize],
  );
  if (!cur) return null;
  const fromOptions = identities.length ? identities.map(identityFrom) : [me.mailbox];
  if (cur.from && !fromOptions.includes(cur.from)) fromOptions.unshift(cur.from);
  const ccOpen = showCc[cur.id] || !!cur.cc || !!cur.bcc;
  const title = cur.subject.trim() || t('newMessage');

  const onKey = (e: KeyboardEvent) => {
    e.stopPropagation();
    if (asking) return;
    if (e.key === 'Escape' && !e.defaultPrevented) {
      e.preventDefault();
      closeDraft(cur.id);
    } else if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      send(cur.id);
    }
  };

  return (
    <section
      class={`composer${popout ? ' popout' : ''}${minimised ? ' minimised' : ''}`}
      aria-label={t('composeArea')}
      onKeyDown={onKey}
      onDragOver={(e) => {
        if (e.dataTransfer?.types.includes('Files')) e.preventDefault();
      }}
      onDrop={(e) => {
        const files = [...(e.dataTransfer?.files ?? [])];
        if (!files.length) return;
        e.preventDefault();
        addFiles(cur.id, files);
      }}
    >
      <header class="composer-head">
        <div class="tabs compose-tabs" role="tablist" aria-label={t('openDrafts')}>
          {visible.map((d) => (
            <button
              key={d.id}
              type="button"
              role="tab"
              aria-selected={d.id === cur.id}
              onClick={() => {
                setActive(d.id);
                setMinimised(false);
              }}
            >
              {d.subject.trim() || t('newMessage')}
            </button>
          ))}
        </div>
        {!popout && (
          <>
            <button
              type="button"
              class="icon-btn"
              aria-label={minimised ? t('restore') : t('minimise')}
              title={minimised ? t('restore') : t('minimise')}
              aria-expanded={!minimised}
              onClick={() => setMinimised(!minimised)}
            >
              <Icon name={minimised ? 'plus' : 'back'} />
            </button>
            <button type="button" class="icon-btn" aria-label={t('popOut')} title={t('popOut')} onClick={() => popOut(cur.id)}>
              <Icon name="popout" />
            </button>
          </>
        )}
        <button type="button" class="icon-btn" aria-label={t('closeDraft')} title={`${t('closeDraft')} (Esc)`} onClick={() => closeDraft(cur.id)}>
          <Icon name="close" />
        </button>
      </header>
      {!minimised && (
        <form
          key={cur.id}
          class="compose-form"
          aria-label={title}
          onSubmit={(e) => {
            e.preventDefault();
            send(cur.id);
          }}
        >
          <label class="compose-line">
            <span>{t('from')}</span>
            <select value={cur.from} onChange={(e) => changeFrom(cur, e.currentTarget.value)}>
              {fromOptions.map((f) => (
                <option key={f} value={f}>
                  {f}
                </option>
              ))}
            </select>
          </label>
          <div class="compose-line">
            <RecipientInput id={`to-${cur.id}`} label={t('to')} value={cur.to} autoFocus={!cur.to} onChange={(v) => update(cur.id, { to: v })} />
            {!ccOpen && (
              <button type="button" class="link-btn" onClick={() => setShowCc((s) => ({ ...s, [cur.id]: true }))}>
                {t('addCcBcc')}
              </button>
            )}
          </div>
          {ccOpen && (
            <>
              <div class="compose-line">
                <RecipientInput id={`cc-${cur.id}`} label={t('cc')} value={cur.cc} onChange={(v) => update(cur.id, { cc: v })} />
              </div>
              <div class="compose-line">
                <RecipientInput id={`bcc-${cur.id}`} label={t('bcc')} value={cur.bcc} onChange={(v) => update(cur.id, { bcc: v })} />
              </div>
            </>
          )}
          <label class="compose-line">
            <span>{t('subject')}</span>
            <input type="text" value={cur.subject} onInput={(e) => update(cur.id, { subject: e.currentTarget.value })} />
          </label>
          <RichArea
            key={cur.id}
            label={t('messageBody')}
            initial={cur.html}
            areaRef={editor}
            style={editorStyle}
            onChange={(html) => update(cur.id, { html })}
            onFiles={(files) => addFiles(cur.id, files)}
            minHeight={popout ? 360 : 200}
          />
          {cur.attachments.length > 0 && (
            <ul class="compose-atts" aria-label={t('attachments')}>
              {cur.attachments.map((a) => (
                <li key={a.id}>
                  <Icon name="clip" />
                  <span class="att-name">{a.filename}</span>
                  <span class="muted">{formatSize(a.size)}</span>
                  {a.progress < 1 && (
                    <progress max={1} value={a.progress} aria-label={t('readingFile', { name: a.filename })} />
                  )}
                  <button
                    type="button"
                    class="icon-btn"
                    aria-label={t('removeAttachment', { name: a.filename })}
                    onClick={() => update(cur.id, { attachments: cur.attachments.filter((x) => x.id !== a.id) })}
                  >
                    <Icon name="close" />
                  </button>
                </li>
              ))}
            </ul>
          )}
          <div class="compose-actions">
            <button type="submit" class="primary" title="Ctrl+Enter">
              {t('send')}
            </button>
            <button type="button" class="send-later" title={t('sendLater')} onClick={() => setLaterFor(cur.id)}>
              <Icon name="clock" />
              <span>{t('sendLater')}</span>
            </button>
            {laterFor === cur.id && (
              <WhenPicker
                title={t('sendLater')}
                action={t('sendLater')}
                onClose={() => setLaterFor(null)}
                onPick={(ms) => {
                  setLaterFor(null);
                  sendLater(cur.id, ms);
                }}
              />
            )}
            <label class="icon-btn file-pick" title={t('attachFiles')}>
              <Icon name="clip" />
              <span class="sr-only">{t('attachFiles')}</span>
              <input
                type="file"
                multiple
                class="sr-only"
                aria-label={t('attachFiles')}
                onChange={(e) => {
                  const input = e.currentTarget;
                  addFiles(cur.id, [...(input.files ?? [])]);
                  input.value = '';
                }}
              />
            </label>
            {templates.length > 0 && (
              <ActionSelect label={t('insertTemplate')} onPick={(v) => useTemplate(cur, v)}>
                {templates.map((x) => (
                  <option key={x.id} value={x.id}>
                    {x.name || x.id}
                  </option>
                ))}
              </ActionSelect>
            )}
            {assistant && (
              <ActionSelect label={t('aiRewrite')} onPick={(v) => startRewrite(cur.id, v as RewriteMode)}>
                {REWRITE_MODES.map((m) => (
                  <option key={m} value={m}>
                    {t(MODE_KEYS[m])}
                  </option>
                ))}
              </ActionSelect>
            )}
            <label class="check">
              <input type="checkbox" checked={cur.readReceipt} onChange={(e) => update(cur.id, { readReceipt: e.currentTarget.checked })} />
              <span>{t('requestReceipt')}</span>
            </label>
            <span class="muted compose-status" role="status" aria-live="polite">
              {status[cur.id] ?? ''}
            </span>
            <button type="button" class="icon-btn" aria-label={t('discardDraft')} title={t('discardDraft')} onClick={() => discard(cur.id)}>
              <Icon name="trash" />
            </button>
          </div>
        </form>
      )}
      {rewrite && aiMod && (
        <aiMod.RewriteAnswer text={rewrite.text} mode={rewrite.mode} onUse={takeRewrite} onClose={() => setRewrite(null)} />
      )}
      {asking && (
        <Dialog title={t('sendEmptyTitle')} onClose={() => setAsking(null)}>
          <p>{t(asking.parts === 'both' ? 'sendEmptyBoth' : asking.parts === 'subject' ? 'sendEmptySubject' : 'sendEmptyBody')}</p>
          <div class="row">
            <button type="button" onClick={() => setAsking(null)}>
              {t('keepWriting')}
            </button>
            <button
              type="button"
              class="primary"
              onClick={() => {
                const id = asking.id;
                setAsking(null);
                send(id, true);
              }}
            >
              {t('sendAnyway')}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}

type TemplateList = MailTemplate[];

const MODE_KEYS: Record<RewriteMode, Key> = {
  improve: 'aiModeImprove',
  shorter: 'aiModeShorter',
  formal: 'aiModeFormal',
  friendly: 'aiModeFriendly',
  fix: 'aiModeFix',
  expand: 'aiModeExpand',
};

// What a rewrite replaces: the selection inside the editor, or the
// editor's own top-level pieces (not the quote, not the signature).
type RewriteTarget = { text: string; range: Range | null; nodes: Node[] };

function rewriteTarget(el: HTMLElement): RewriteTarget {
  const sel = typeof getSelection === 'function' ? getSelection() : null;
  if (sel && sel.rangeCount && !sel.isCollapsed) {
    const range = sel.getRangeAt(0);
    if (el.contains(range.commonAncestorContainer) && sel.toString().trim()) return { text: sel.toString(), range: range.cloneRange(), nodes: [] };
  }
  const nodes = [...el.childNodes].filter(
    (n) => !(n instanceof HTMLElement && (n.classList.contains(SIG_CLASS) || n.tagName === 'BLOCKQUOTE' || n.querySelector(`blockquote, .${SIG_CLASS}`))),
  );
  const text = nodes
    .map((n) => (n instanceof HTMLElement ? n.innerText : n.textContent ?? ''))
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
  return { text, range: null, nodes };
}

// Puts the assistant's text in place of the target, as text.
function applyRewrite(el: HTMLElement, target: RewriteTarget, text: string) {
  if (target.range) {
    target.range.deleteContents();
    const frag = document.createRange().createContextualFragment(textToHTML(text));
    target.range.insertNode(frag);
    return;
  }
  const p = document.createElement('p');
  p.innerHTML = textToHTML(text);
  const first = target.nodes.find((n) => n.parentNode === el);
  if (first) el.insertBefore(p, first);
  else el.insertBefore(p, el.firstChild);
  for (const n of target.nodes) if (n.parentNode === el) el.removeChild(n);
}

// The compose-only window opened by "pop out": its draft comes from local
// storage, its messages appear in its own toast.
export function PopoutCompose({ me }: { me: Me }) {
  const [draft] = useState<Draft>(() => takePopoutDraft() ?? blankDraft(me.mailbox));
  const [settings, setSettings] = useState<Settings | null>(null);
  const [toast, setToast] = useState<ComposeToast | null>(null);
  useEffect(() => {
    document.title = draft.subject || t('newMessage');
    call<Settings>('/api/settings').then(
      (s) => setSettings({ ...DEFAULT_SETTINGS, ...s }),
      () => setSettings(DEFAULT_SETTINGS),
    );
  }, []);
  if (!settings) return <p role="status">{t('loading')}</p>;
  return (
    <div class="popout-page">
      <Composer me={me} settings={settings} request={null} onToast={setToast} popout={draft} />
      {toast && (
        <div class={`toast${toast.error ? ' error' : ''}`} role={toast.error ? 'alert' : 'status'}>
          <span>{toast.text}</span>
          {toast.undo && (
            <button type="button" onClick={toast.undo}>
              {t('undo')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
