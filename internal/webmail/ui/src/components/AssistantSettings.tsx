// The assistant's provider settings (a settings tab, loaded on demand). The
// stored key is write-only: the screen says whether one is stored and
// offers to replace or remove it, but never has it to show.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, call, errText } from '../api';
import { KNOWN_PROVIDERS, checkProviderForm, providerBody, type AIConfig, type FormErrors, type ProviderForm } from '../assistant';
import { t } from '../i18n';

interface Props {
  // Called with the saved settings, so the screens follow at once.
  onChanged?(c: AIConfig): void;
}

function FieldError({ id, errors }: { id: keyof ProviderForm; errors: FormErrors }) {
  const k = errors[id];
  return k ? (
    <p class="field-error" id={`ai-err-${id}`} role="alert">
      {t(k)}
    </p>
  ) : null;
}
const described = (id: keyof ProviderForm, errors: FormErrors, hint?: string) =>
  errors[id]
    ? { 'aria-invalid': true, 'aria-describedby': `ai-err-${id}` }
    : hint
      ? { 'aria-describedby': hint }
      : {};

export function AssistantSettings({ onChanged }: Props) {
  const [cfg, setCfg] = useState<AIConfig | null>(null);
  const [off, setOff] = useState('');
  const [form, setForm] = useState<ProviderForm>({ provider: '', model: '', baseURL: '', apiKey: '' });
  const [replacing, setReplacing] = useState(false);
  const [errors, setErrors] = useState<FormErrors>({});
  const [serverError, setServerError] = useState('');
  const [status, setStatus] = useState('');
  const [busy, setBusy] = useState(false);

  const take = (c: AIConfig) => {
    setCfg(c);
    setForm({ provider: c.provider, model: c.model, baseURL: c.baseURL, apiKey: '' });
    setReplacing(false);
  };
  useEffect(() => {
    call<AIConfig>('/api/ai/config').then(take, (e) => {
      if (e instanceof ApiError && e.status === 403) setOff(e.message);
      else setServerError(errText(e));
    });
  }, []);

  if (off) return <p class="muted" role="status">{t('aiTurnedOff')}</p>;
  if (!cfg) return serverError ? <p role="alert">{serverError}</p> : <p role="status">{t('loading')}</p>;

  const upd = (k: keyof ProviderForm, v: string) => {
    setForm((f) => ({ ...f, [k]: v }));
    setErrors((e) => ({ ...e, [k]: undefined }));
  };

  const save = async (f: ProviderForm) => {
    setStatus('');
    setServerError('');
    const errs = checkProviderForm(f, cfg.hasKey && !!f.provider.trim());
    setErrors(errs);
    if (Object.values(errs).some(Boolean)) return;
    setBusy(true);
    try {
      const saved = await call<AIConfig>('/api/ai/config', { method: 'PUT', body: providerBody(f) });
      take(saved);
      setStatus(saved.provider ? t('saved') : t('aiRemoved'));
      onChanged?.(saved);
    } catch (e) {
      setServerError(errText(e));
    } finally {
      setBusy(false);
    }
  };

  const keyField = !cfg.hasKey || replacing;
  const on = cfg.configured || !!cfg.hostProvider;
  return (
    <form
      class="settings ai-settings"
      aria-label={t('aiTitle')}
      onSubmit={(e) => {
        e.preventDefault();
        save(form);
      }}
    >
      <p class={`ai-state ${on ? 'on' : 'off'}`} role="status">
        {on ? t('aiStateOn') : t('aiStateOff')}
      </p>
      {cfg.hostProvider && <p class="ai-note">{t('aiHostInUse')}</p>}
      <label class="field">
        <span>{t('aiProvider')}</span>
        <input
          type="text"
          list="ai-providers"
          aria-label={t('aiProvider')}
          value={form.provider}
          autoComplete="off"
          spellcheck={false}
          onInput={(e) => upd('provider', e.currentTarget.value)}
          {...described('provider', errors, 'ai-provider-hint')}
        />
        <datalist id="ai-providers">
          {KNOWN_PROVIDERS.map((p) => (
            <option key={p} value={p} />
          ))}
        </datalist>
        <small class="muted" id="ai-provider-hint">
          {t('aiProviderHint')}
        </small>
        <FieldError id="provider" errors={errors} />
      </label>
      <label class="field">
        <span>{t('aiModel')}</span>
        <input type="text" aria-label={t('aiModel')} value={form.model} autoComplete="off" spellcheck={false} onInput={(e) => upd('model', e.currentTarget.value)} {...described('model', errors)} />
        <FieldError id="model" errors={errors} />
      </label>
      <label class="field">
        <span>{t('aiBaseURL')}</span>
        <input
          type="text"
          inputMode="url"
          aria-label={t('aiBaseURL')}
          value={form.baseURL}
          placeholder="https://"
          autoComplete="off"
          spellcheck={false}
          onInput={(e) => upd('baseURL', e.currentTarget.value)}
          {...described('baseURL', errors)}
        />
        <FieldError id="baseURL" errors={errors} />
      </label>
      <div class="field ai-key">
        <span id="ai-key-label">{t('aiKey')}</span>
        <p class="muted" data-key-state={cfg.hasKey ? 'set' : 'unset'}>
          {cfg.hasKey ? t('aiKeySet') : t('aiKeyNotSet')}
        </p>
        {keyField ? (
          <>
            <input
              type="password"
              aria-label={cfg.hasKey ? t('aiKeyNew') : t('aiKey')}
              value={form.apiKey}
              autoComplete="new-password"
              spellcheck={false}
              onInput={(e) => upd('apiKey', e.currentTarget.value)}
              {...described('apiKey', errors)}
            />
            <FieldError id="apiKey" errors={errors} />
            {cfg.hasKey && (
              <button
                type="button"
                onClick={() => {
                  setReplacing(false);
                  upd('apiKey', '');
                }}
              >
                {t('aiKeyKeep')}
              </button>
            )}
          </>
        ) : (
          <button type="button" onClick={() => setReplacing(true)}>
            {t('aiKeyReplace')}
          </button>
        )}
      </div>
      {serverError && (
        <p class="field-error" role="alert">
          {serverError}
        </p>
      )}
      <div class="row">
        <span role="status" aria-live="polite" class="muted">
          {status}
        </span>
        {cfg.provider && (
          <button type="button" class="danger" disabled={busy} onClick={() => save({ provider: '', model: '', baseURL: '', apiKey: '' })}>
            {t('aiRemove')}
          </button>
        )}
        <button type="submit" class="primary" disabled={busy}>
          {t('save')}
        </button>
      </div>
    </form>
  );
}
