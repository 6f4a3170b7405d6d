// The address book (loaded on demand): list and search, a form to create
// and edit a contact, delete, vCard import with a summary and export as a
// download. Every change replaces the stored list through /api/contacts.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { call, errText, interpret } from '../api';
import { t } from '../i18n';
import {
  contactMatches,
  contactName,
  contactsChanged,
  countCards,
  newContact,
  recipientOf,
  sortContacts,
  type Contact,
  type ContactValue,
} from '../contacts';
import { DavNote } from './DavAddress';
import { Dialog } from './Dialog';

interface Props {
  mailbox: string;
  onClose(): void;
  // Opens compose with this address as the recipient.
  onWrite?(to: string): void;
}

export function ContactsView({ mailbox, onClose, onWrite }: Props) {
  const [list, setList] = useState<Contact[] | null>(null);
  const [q, setQ] = useState('');
  // The contact in the form: its uid, "" for a new one, null for none.
  const [editing, setEditing] = useState<string | null>(null);
  const [draft, setDraft] = useState<Contact>(newContact());
  const [status, setStatus] = useState<{ text: string; error: boolean } | null>(null);
  const fileRef = useRef<HTMLInputElement>(null);

  const stored = (a: { contacts: Contact[] | null }) => {
    const l = a.contacts ?? [];
    setList(l);
    contactsChanged(l);
    return l;
  };
  useEffect(() => {
    call<{ contacts: Contact[] | null }>('/api/contacts').then(stored, (e) => setStatus({ text: errText(e), error: true }));
  }, []);

  // The contact being edited as it is stored (what "Write" uses).
  const current = editing ? (list ?? []).find((c) => c.uid === editing) : undefined;
  const shown = useMemo(() => sortContacts((list ?? []).filter((c) => contactMatches(c, q))), [list, q]);

  const edit = (c: Contact | null) => {
    setStatus(null);
    setEditing(c ? c.uid : '');
    setDraft(c ? { ...c, emails: [...(c.emails ?? [])], phones: [...(c.phones ?? [])] } : newContact());
  };

  const put = async (next: Contact[], done: string) => {
    try {
      const l = stored(await call<{ contacts: Contact[] | null }>('/api/contacts', { method: 'PUT', body: { contacts: next } }));
      setStatus({ text: done, error: false });
      return l;
    } catch (e) {
      setStatus({ text: errText(e), error: true });
      return null;
    }
  };

  const save = async (e: Event) => {
    e.preventDefault();
    const cur = list ?? [];
    const clean = {
      ...draft,
      emails: (draft.emails ?? []).filter((x) => x.value.trim()),
      phones: (draft.phones ?? []).filter((x) => x.value.trim()),
    };
    if (!contactName(clean)) {
      setStatus({ text: t('contactEmpty'), error: true });
      return;
    }
    const isNew = !editing;
    const next = isNew ? [...cur, clean] : cur.map((c) => (c.uid === editing ? clean : c));
    const l = await put(next, t('contactSaved'));
    if (!l) return;
    // A new contact gets its identifier from the server: the one added last.
    const saved = isNew ? l[l.length - 1] : l.find((c) => c.uid === editing);
    if (saved) edit(saved);
    setStatus({ text: t('contactSaved'), error: false });
  };

  const remove = async () => {
    if (!editing || !list) return;
    const c = list.find((x) => x.uid === editing);
    if (!c || !confirm(t('contactDeleteConfirm', { name: contactName(c) }))) return;
    if (await put(list.filter((x) => x.uid !== editing), t('contactDeleted'))) setEditing(null);
  };

  const importFile = async (f: File) => {
    const text = await f.text();
    try {
      const r = await fetch('/api/contacts/import', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'text/vcard' },
        body: text,
      });
      const a = interpret({ status: r.status, ok: r.ok, contentType: r.headers.get('Content-Type') ?? '', text: await r.text() }) as {
        added: number;
        contacts: Contact[] | null;
      };
      stored(a);
      const skipped = Math.max(0, countCards(text) - a.added);
      setStatus({ text: `${t('importAdded', { n: a.added })} ${skipped ? t('importSkipped', { n: skipped }) : ''}`.trim(), error: false });
    } catch (e) {
      setStatus({ text: errText(e), error: true });
    }
    if (fileRef.current) fileRef.current.value = '';
  };

  const values = (which: 'emails' | 'phones', title: string, type: string) => {
    const items: ContactValue[] = draft[which] ?? [];
    const set = (next: ContactValue[]) => setDraft({ ...draft, [which]: next });
    return (
      <fieldset>
        <legend>{title}</legend>
        {items.map((v, i) => (
          <div class="multi" key={i}>
            <input
              type={type}
              aria-label={`${title} ${i + 1}`}
              value={v.value}
              onInput={(e) => set(items.map((x, k) => (k === i ? { ...x, value: e.currentTarget.value } : x)))}
            />
            <input
              class="short"
              aria-label={t('contactLabelN', { what: title, n: i + 1 })}
              placeholder={t('contactLabel')}
              value={v.label}
              onInput={(e) => set(items.map((x, k) => (k === i ? { ...x, label: e.currentTarget.value } : x)))}
            />
            <button type="button" class="icon-btn" aria-label={t('removeValue', { what: `${title} ${i + 1}` })} onClick={() => set(items.filter((_, k) => k !== i))}>
              ×
            </button>
          </div>
        ))}
        <button type="button" class="link" onClick={() => set([...items, { label: '', value: '' }])}>
          {t('addValue', { what: title })}
        </button>
      </fieldset>
    );
  };

  const text = (k: 'first' | 'last' | 'display' | 'org' | 'title', label: string) => (
    <label>
      {label}
      <input value={draft[k]} onInput={(e) => setDraft({ ...draft, [k]: e.currentTarget.value })} />
    </label>
  );

  return (
    <Dialog title={t('contactsTitle')} onClose={onClose} wide>
      <div class="contacts-tools">
        <input type="search" aria-label={t('contactSearch')} placeholder={t('contactSearch')} value={q} onInput={(e) => setQ(e.currentTarget.value)} />
        <button type="button" class="primary" onClick={() => edit(null)}>
          {t('contactNew')}
        </button>
        <label class="file-btn">
          {t('contactImport')}
          <input
            ref={fileRef}
            type="file"
            accept=".vcf,text/vcard,text/x-vcard"
            onChange={(e) => {
              const f = e.currentTarget.files?.[0];
              if (f) importFile(f);
            }}
          />
        </label>
        <a class="button" href="/api/contacts/export.vcf" download="contacts.vcf">
          {t('contactExport')}
        </a>
      </div>
      {status && (
        <p class={status.error ? 'form-error' : ''} role={status.error ? 'alert' : 'status'}>
          {status.text}
        </p>
      )}
      <div class="contacts-view editor">
        <div>
          {list === null ? (
            <p role="status">{t('loading')}</p>
          ) : shown.length === 0 ? (
            <p class="muted">{q ? t('contactNoMatch') : t('contactNone')}</p>
          ) : (
            <ul class="contact-list" aria-label={t('contactsTitle')}>
              {shown.map((c) => (
                <li key={c.uid}>
                  <button type="button" aria-current={c.uid === editing} onClick={() => edit(c)}>
                    <b>{contactName(c)}</b>
                    {c.emails?.[0] && <span class="muted"> {c.emails[0].value}</span>}
                  </button>
                </li>
              ))}
            </ul>
          )}
          <p class="muted">{t('contactCount', { n: list?.length ?? 0 })}</p>
        </div>
        {editing !== null ? (
          <form class="contact-form" onSubmit={save} aria-label={editing ? t('contactEdit') : t('contactNew')}>
            <div class="two-col">
              {text('first', t('contactFirst'))}
              {text('last', t('contactLast'))}
              {text('display', t('contactDisplay'))}
              {text('org', t('contactOrg'))}
              {text('title', t('contactJob'))}
            </div>
            {values('emails', t('contactEmails'), 'email')}
            {values('phones', t('contactPhones'), 'tel')}
            <label>
              {t('contactNotes')}
              <textarea value={draft.notes} onInput={(e) => setDraft({ ...draft, notes: e.currentTarget.value })} />
            </label>
            <div class="actions">
              {editing && (
                <button type="button" class="danger" onClick={remove}>
                  {t('delete')}
                </button>
              )}
              {onWrite && current && current.emails?.[0]?.value && (
                <button type="button" aria-label={t('contactWriteTo', { name: contactName(current) })} onClick={() => onWrite(recipientOf(current))}>
                  {t('contactWrite')}
                </button>
              )}
              <button type="submit" class="primary">
                {t('save')}
              </button>
            </div>
          </form>
        ) : (
          <DavNote mailbox={mailbox} />
        )}
      </div>
    </Dialog>
  );
}
