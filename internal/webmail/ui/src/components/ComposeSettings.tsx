// Settings screens for what the composer uses: sender identities with
// their signatures, the signature list and the template list. Each list is
// stored whole with PUT and shown again as the server kept it.
import { useEffect, useState } from 'preact/hooks';
import { call, errText } from '../api';
import { newId, type Identity, type MailTemplate, type SignatureEntry } from '../compose';
import { t } from '../i18n';
import { RichArea } from './ComposeEditor';
import { SaveRow } from './Controls';
import { Icon } from './Icons';

const SIGNATURES_MAX = 20;
const TEMPLATES_MAX = 100;


// Loads a list once and saves it whole; `version` changes after each load so
// the editors show what the server stored.
function useList<T>(path: string, member: string) {
  const [items, setItems] = useState<T[] | null>(null);
  const [version, setVersion] = useState(0);
  const [status, setStatus] = useState('');
  const take = (a: Record<string, T[] | null>) => {
    setItems(a[member] ?? []);
    setVersion((v) => v + 1);
  };
  useEffect(() => {
    call<Record<string, T[] | null>>(path).then(take, (e) => setStatus(errText(e)));
  }, []);
  const save = async (e: Event) => {
    e.preventDefault();
    setStatus('');
    try {
      take(await call<Record<string, T[] | null>>(path, { method: 'PUT', body: { [member]: items ?? [] } }));
      setStatus(t('saved'));
    } catch (err) {
      setStatus(errText(err));
    }
  };
  return { items, setItems, version, status, save };
}


export function SignaturesSettings() {
  const { items, setItems, version, status, save } = useList<SignatureEntry>('/api/signatures', 'signatures');
  if (!items) return <p role="status">{status || t('loading')}</p>;
  const patch = (id: string, change: Partial<SignatureEntry>) =>
    setItems(items.map((s) => (s.id === id ? { ...s, ...change } : s)));
  return (
    <form class="list-settings" onSubmit={save} aria-label={t('signatures')}>
      {items.length === 0 && <p class="muted">{t('noSignatures')}</p>}
      {items.map((s, i) => (
        <fieldset key={`${s.id}-${version}`} class="list-entry">
          <legend>{s.name || t('signatureN', { n: i + 1 })}</legend>
          <label>
            <span>{t('name')}</span>
            <input type="text" maxLength={80} value={s.name} onInput={(e) => patch(s.id, { name: e.currentTarget.value })} />
          </label>
          <label class="check">
            <input type="checkbox" checked={s.plain} onChange={(e) => patch(s.id, { plain: e.currentTarget.checked })} />
            <span>{t('plainText')}</span>
          </label>
          {s.plain ? (
            <label>
              <span>{t('signatureText')}</span>
              <textarea rows={4} value={s.html} onInput={(e) => patch(s.id, { html: e.currentTarget.value })} />
            </label>
          ) : (
            <RichArea label={t('signatureText')} initial={s.html} minHeight={80} onChange={(html) => patch(s.id, { html })} />
          )}
          <button type="button" class="danger" onClick={() => setItems(items.filter((x) => x.id !== s.id))}>
            {t('removeEntry', { name: s.name || t('signatureN', { n: i + 1 }) })}
          </button>
        </fieldset>
      ))}
      <button
        type="button"
        disabled={items.length >= SIGNATURES_MAX}
        onClick={() => setItems([...items, { id: newId('sig'), name: '', html: '', plain: false }])}
      >
        <Icon name="plus" /> {t('addSignature')}
      </button>
      <SaveRow status={status} />
    </form>
  );
}

export function TemplatesSettings() {
  const { items, setItems, version, status, save } = useList<MailTemplate>('/api/templates', 'templates');
  if (!items) return <p role="status">{status || t('loading')}</p>;
  const patch = (id: string, change: Partial<MailTemplate>) => setItems(items.map((x) => (x.id === id ? { ...x, ...change } : x)));
  return (
    <form class="list-settings" onSubmit={save} aria-label={t('templates')}>
      <p class="muted">{t('placeholdersHelp')}</p>
      {items.length === 0 && <p class="muted">{t('noTemplates')}</p>}
      {items.map((x, i) => (
        <fieldset key={`${x.id}-${version}`} class="list-entry">
          <legend>{x.name || t('templateN', { n: i + 1 })}</legend>
          <label>
            <span>{t('name')}</span>
            <input type="text" maxLength={80} value={x.name} onInput={(e) => patch(x.id, { name: e.currentTarget.value })} />
          </label>
          <RichArea label={t('templateBody')} initial={x.body} minHeight={100} onChange={(body) => patch(x.id, { body })} />
          <button type="button" class="danger" onClick={() => setItems(items.filter((y) => y.id !== x.id))}>
            {t('removeEntry', { name: x.name || t('templateN', { n: i + 1 }) })}
          </button>
        </fieldset>
      ))}
      <button
        type="button"
        disabled={items.length >= TEMPLATES_MAX}
        onClick={() => setItems([...items, { id: newId('tpl'), name: '', body: '' }])}
      >
        <Icon name="plus" /> {t('addTemplate')}
      </button>
      <SaveRow status={status} />
    </form>
  );
}

export function IdentitiesSettings() {
  const { items, setItems, status, save } = useList<Identity>('/api/identities', 'identities');
  const [sigs, setSigs] = useState<SignatureEntry[]>([]);
  useEffect(() => {
    call<{ signatures: SignatureEntry[] | null }>('/api/signatures').then((a) => setSigs(a.signatures ?? []), () => {});
  }, []);
  if (!items) return <p role="status">{status || t('loading')}</p>;
  const patch = (addr: string, change: Partial<Identity>) =>
    setItems(items.map((x) => (x.address === addr ? { ...x, ...change } : x)));
  const sigChoice = (label: string, value: string, onChange: (v: string) => void) => (
    <label>
      <span>{label}</span>
      <select value={value} onChange={(e) => onChange(e.currentTarget.value)}>
        <option value="">{t('sigDefault')}</option>
        {sigs.map((s) => (
          <option key={s.id} value={s.id}>
            {s.name || s.id}
          </option>
        ))}
      </select>
    </label>
  );
  return (
    <form class="list-settings" onSubmit={save} aria-label={t('identities')}>
      <p class="muted">{t('identitiesHelp')}</p>
      {items.map((x) => (
        <fieldset key={x.address} class="list-entry identity">
          <legend>
            {x.address}
            {x.primary ? ` · ${t('primaryAddress')}` : ''}
          </legend>
          <label>
            <span>{t('displayName')}</span>
            <input type="text" maxLength={200} value={x.name} onInput={(e) => patch(x.address, { name: e.currentTarget.value })} />
          </label>
          {sigChoice(t('sigForNew'), x.sigNew, (v) => patch(x.address, { sigNew: v }))}
          {sigChoice(t('sigForReply'), x.sigReply, (v) => patch(x.address, { sigReply: v }))}
        </fieldset>
      ))}
      <SaveRow status={status} />
    </form>
  );
}
