// The editor of the server-side filters, the allowed and blocked senders and
// the vacation reply (loaded on demand). Everything is saved at once through
// /api/mailconfig; a rule can also be run once over a folder.
import { useEffect, useState } from 'preact/hooks';
import { call, errText, post, type Folder } from '../api';
import { t, type Key } from '../i18n';
import {
  checkConfig,
  forSave,
  MAX_CONDS,
  newRule,
  newVacation,
  parseSenders,
  previewVacation,
  RULE_ACTIONS,
  RULE_FIELDS,
  RULE_OPS,
  runnable,
  type FieldErrors,
  type MailConfig,
  type MailCond,
  type MailRule,
  type Vacation,
} from '../mailfilters';
import { Dialog } from './Dialog';
import { folderLabel } from './Folders';

interface Props {
  folders: Folder[];
  onClose(): void;
  // Called after a run moved or changed messages.
  onChanged(): void;
}

const move = <T,>(list: T[], i: number, d: number): T[] => {
  const j = i + d;
  if (j < 0 || j >= list.length) return list;
  const out = [...list];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
};

// A field's error under it, tied to the field for screen readers.
function FieldError({ id, errors }: { id: string; errors: FieldErrors }) {
  const k = errors[id];
  return k ? (
    <p class="field-error" id={`fe-${id}`} role="alert">
      {t(k)}
    </p>
  ) : null;
}
const described = (id: string, errors: FieldErrors) =>
  errors[id] ? { 'aria-invalid': true, 'aria-describedby': `fe-${id}` } : {};

export function FiltersEditor({ folders, onClose, onChanged }: Props) {
  const [cfg, setCfg] = useState<MailConfig | null>(null);
  const [allowedText, setAllowedText] = useState('');
  const [blockedText, setBlockedText] = useState('');
  const [errors, setErrors] = useState<FieldErrors>({});
  const [error, setError] = useState('');
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    call<MailConfig>('/api/mailconfig').then(
      (c) => {
        setCfg({ rules: c.rules ?? [], vacation: c.vacation, blocked: c.blocked ?? [], allowed: c.allowed ?? [] });
        setAllowedText((c.allowed ?? []).join('\n'));
        setBlockedText((c.blocked ?? []).join('\n'));
      },
      (e) => setError(errText(e)),
    );
  }, []);

  if (!cfg)
    return (
      <Dialog title={t('filtersTitle')} onClose={onClose}>
        {error ? <p role="alert">{error}</p> : <p role="status">{t('loading')}</p>}
      </Dialog>
    );

  const vac: Vacation = cfg.vacation ?? newVacation();
  const setRules = (rules: MailRule[]) => setCfg({ ...cfg, rules });
  const setRule = (i: number, change: Partial<MailRule>) => setRules(cfg.rules.map((r, k) => (k === i ? { ...r, ...change } : r)));
  const setCond = (i: number, j: number, change: Partial<MailCond>) =>
    setRule(i, { conds: cfg.rules[i].conds.map((c, k) => (k === j ? { ...c, ...change } : c)) });
  const setVac = (change: Partial<Vacation>) => setCfg({ ...cfg, vacation: { ...vac, ...change } });

  const save = async (e: Event) => {
    e.preventDefault();
    const next = { ...cfg, allowed: parseSenders(allowedText), blocked: parseSenders(blockedText) };
    const found = checkConfig(next);
    setErrors(found);
    setSaved(false);
    setError('');
    if (Object.keys(found).length) {
      setError(t('fe_fix'));
      return;
    }
    setBusy(true);
    try {
      const back = await call<MailConfig>('/api/mailconfig', { method: 'PUT', body: forSave(next) });
      setCfg({ rules: back.rules ?? [], vacation: back.vacation, blocked: back.blocked ?? [], allowed: back.allowed ?? [] });
      setAllowedText((back.allowed ?? []).join('\n'));
      setBlockedText((back.blocked ?? []).join('\n'));
      setSaved(true);
    } catch (x) {
      setError(errText(x));
    } finally {
      setBusy(false);
    }
  };

  const preview = previewVacation(vac);
  const folderOptions = (
    <datalist id="filter-folders">
      {folders.map((f) => (
        <option key={f.path} value={f.path}>
          {folderLabel(f)}
        </option>
      ))}
    </datalist>
  );

  return (
    <Dialog title={t('filtersTitle')} onClose={onClose} wide>
      <form class="filters editor" onSubmit={save} noValidate>
        {folderOptions}
        <section aria-labelledby="rules-head">
          <h3 id="rules-head">{t('rulesHead')}</h3>
          <FieldError id="rules" errors={errors} />
          {cfg.rules.length === 0 && <p class="muted">{t('noRules')}</p>}
          <ol class="rule-list">
            {cfg.rules.map((r, i) => (
              <li key={i} class="rule" aria-label={t('ruleN', { n: i + 1 })}>
                <div class="rule-head">
                  <label>
                    {t('matchLabel')}{' '}
                    <select value={r.match === 'any' ? 'any' : 'all'} onChange={(e) => setRule(i, { match: e.currentTarget.value })}>
                      <option value="all">{t('matchAll')}</option>
                      <option value="any">{t('matchAny')}</option>
                    </select>
                  </label>
                  <span class="rule-tools">
                    <button type="button" class="icon-btn" aria-label={t('moveUp')} disabled={i === 0} onClick={() => setRules(move(cfg.rules, i, -1))}>
                      ↑
                    </button>
                    <button type="button" class="icon-btn" aria-label={t('moveDown')} disabled={i === cfg.rules.length - 1} onClick={() => setRules(move(cfg.rules, i, 1))}>
                      ↓
                    </button>
                    <button type="button" class="danger" onClick={() => setRules(cfg.rules.filter((_, k) => k !== i))}>
                      {t('delete')}
                    </button>
                  </span>
                </div>
                <FieldError id={`rule.${i}.conds`} errors={errors} />
                {r.conds.map((c, j) => (
                  <div key={j}>
                    <div class="cond">
                      <select aria-label={t('condField')} value={c.field} onChange={(e) => setCond(i, j, { field: e.currentTarget.value })}>
                        {RULE_FIELDS.map((f) => (
                          <option key={f} value={f}>
                            {t(`rf_${f}` as Key)}
                          </option>
                        ))}
                      </select>
                      <select aria-label={t('condOp')} value={c.op} onChange={(e) => setCond(i, j, { op: e.currentTarget.value })}>
                        {RULE_OPS.map((f) => (
                          <option key={f} value={f}>
                            {t(`op_${f}` as Key)}
                          </option>
                        ))}
                      </select>
                      <input
                        aria-label={t('condValue')}
                        value={c.value}
                        onInput={(e) => setCond(i, j, { value: e.currentTarget.value })}
                        {...described(`rule.${i}.cond.${j}`, errors)}
                      />
                      <button type="button" class="icon-btn" aria-label={t('removeCond')} onClick={() => setRule(i, { conds: r.conds.filter((_, k) => k !== j) })}>
                        ×
                      </button>
                    </div>
                    <FieldError id={`rule.${i}.cond.${j}`} errors={errors} />
                  </div>
                ))}
                {r.conds.length < MAX_CONDS && (
                  <button type="button" class="link" onClick={() => setRule(i, { conds: [...r.conds, { field: 'from', op: 'contains', value: '' }] })}>
                    {t('addCond')}
                  </button>
                )}
                <div class="rule-action">
                  <label>
                    {t('ruleAction')}{' '}
                    <select value={r.action} onChange={(e) => setRule(i, { action: e.currentTarget.value })}>
                      {RULE_ACTIONS.map((a) => (
                        <option key={a} value={a}>
                          {t(`ra_${a}` as Key)}
                        </option>
                      ))}
                    </select>
                  </label>
                  {r.action === 'fileinto' && (
                    <input
                      aria-label={t('ruleFolder')}
                      list="filter-folders"
                      value={r.arg}
                      onInput={(e) => setRule(i, { arg: e.currentTarget.value })}
                      {...described(`rule.${i}.arg`, errors)}
                    />
                  )}
                  {r.action === 'redirect' && (
                    <input
                      type="email"
                      aria-label={t('ruleAddress')}
                      value={r.arg}
                      onInput={(e) => setRule(i, { arg: e.currentTarget.value })}
                      {...described(`rule.${i}.arg`, errors)}
                    />
                  )}
                  <label class="check">
                    <input type="checkbox" checked={r.stop} onChange={(e) => setRule(i, { stop: e.currentTarget.checked })} />
                    {t('ruleStop')}
                  </label>
                </div>
                <FieldError id={`rule.${i}.arg`} errors={errors} />
                {runnable(r) && <RunRule rule={r} index={i} folders={folders} onChanged={onChanged} />}
              </li>
            ))}
          </ol>
          <button type="button" onClick={() => setRules([...cfg.rules, newRule()])}>
            {t('addRule')}
          </button>
        </section>

        <section class="two-col">
          <label>
            {t('allowedSenders')}
            <textarea
              value={allowedText}
              onInput={(e) => setAllowedText(e.currentTarget.value)}
              aria-describedby="senders-hint"
              {...described('allowed', errors)}
            />
            <FieldError id="allowed" errors={errors} />
          </label>
          <label>
            {t('blockedSenders')}
            <textarea value={blockedText} onInput={(e) => setBlockedText(e.currentTarget.value)} aria-describedby="senders-hint" {...described('blocked', errors)} />
            <FieldError id="blocked" errors={errors} />
          </label>
          <p id="senders-hint" class="muted">
            {t('sendersHint')}
          </p>
        </section>

        <section aria-labelledby="vac-head">
          <h3 id="vac-head">{t('vacationHead')}</h3>
          <label class="check">
            <input type="checkbox" checked={vac.enabled} onChange={(e) => setVac({ enabled: e.currentTarget.checked })} />
            {t('vacationOn')}
          </label>
          <div class="two-col">
            <label>
              {t('vacationFrom')}
              <input type="date" value={vac.from} onInput={(e) => setVac({ from: e.currentTarget.value })} {...described('vacation.from', errors)} />
              <FieldError id="vacation.from" errors={errors} />
            </label>
            <label>
              {t('vacationUntil')}
              <input type="date" value={vac.until} onInput={(e) => setVac({ until: e.currentTarget.value })} {...described('vacation.until', errors)} />
              <FieldError id="vacation.until" errors={errors} />
            </label>
            <label>
              {t('vacationDays')}
              <input
                type="number"
                min={1}
                max={90}
                value={vac.days}
                onInput={(e) => setVac({ days: Number(e.currentTarget.value) })}
                {...described('vacation.days', errors)}
              />
              <FieldError id="vacation.days" errors={errors} />
            </label>
            <label>
              {t('vacationSubject')}
              <input value={vac.subject} onInput={(e) => setVac({ subject: e.currentTarget.value })} {...described('vacation.subject', errors)} />
              <FieldError id="vacation.subject" errors={errors} />
            </label>
          </div>
          <label>
            {t('vacationMessage')}
            <textarea value={vac.message} onInput={(e) => setVac({ message: e.currentTarget.value })} {...described('vacation.message', errors)} />
            <FieldError id="vacation.message" errors={errors} />
          </label>
          <div class="vacation-preview-box" role="region" aria-label={t('vacationPreview')}>
            <h4>{t('vacationPreview')}</h4>
            <p>
              {preview.active
                ? t(`vp_${preview.when}` as Key, { from: preview.from, until: preview.until, n: preview.days })
                : t('vp_off')}
            </p>
            <p>
              <b>{t('vacationSubject')}:</b> {preview.subject || t('vp_defaultSubject')}
            </p>
            <div class="vacation-preview">{preview.lines.join('\n')}</div>
          </div>
        </section>

        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        {saved && <p role="status">{t('filtersSaved')}</p>}
        <div class="actions">
          <button type="button" onClick={onClose}>
            {t('close')}
          </button>
          <button type="submit" class="primary" disabled={busy}>
            {t('save')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

// "Run this rule on a folder": one request; the count it matched.
function RunRule({ rule, index, folders, onChanged }: { rule: MailRule; index: number; folders: Folder[]; onChanged(): void }) {
  const [folder, setFolder] = useState(folders.find((f) => f.special === 'inbox')?.path ?? folders[0]?.path ?? '');
  const [state, setState] = useState<{ running: boolean; text: string; error: boolean }>({ running: false, text: '', error: false });
  const run = async () => {
    setState({ running: true, text: t('runRunning'), error: false });
    try {
      const a = await post<{ affected: number }>('/api/runfilter', { folder, rule: forSave({ rules: [rule], vacation: null, blocked: [], allowed: [] }).rules[0] });
      const key: Key = rule.action === 'seen' ? 'runSeen' : 'runMoved';
      setState({ running: false, text: t(key, { n: a.affected }), error: false });
      if (a.affected > 0) onChanged();
    } catch (e) {
      setState({ running: false, text: errText(e), error: true });
    }
  };
  return (
    <div class="rule-run">
      <label>
        {t('runOn')}{' '}
        <select value={folder} onChange={(e) => setFolder(e.currentTarget.value)} aria-label={t('runOnN', { n: index + 1 })}>
          {folders.map((f) => (
            <option key={f.path} value={f.path}>
              {folderLabel(f)}
            </option>
          ))}
        </select>
      </label>{' '}
      <button type="button" onClick={run} disabled={state.running || !folder}>
        {t('runNow')}
      </button>
      {state.running && <progress aria-label={t('runRunning')} />}
      {state.text && (
        <p class="run-status" role={state.error ? 'alert' : 'status'} aria-busy={state.running}>
          {state.text}
        </p>
      )}
    </div>
  );
}
