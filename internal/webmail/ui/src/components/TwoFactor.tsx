import { useEffect, useState } from 'preact/hooks';
import { call, errText, post } from '../api';

// A call that carries the password: a wrong one answers 401, which is the
// form's error, not the end of the session.
const withPass = <T,>(path: string, password: string) => call<T>(path, { body: { password }, quiet401: true });
import { t } from '../i18n';

// Recovery codes, shown once right after they were made.
export function RecoveryCodes({ codes, onDone }: { codes: string[]; onDone(): void }) {
  const [copied, setCopied] = useState(false);
  return (
    <section class="recovery" aria-labelledby="recovery-title">
      <h2 id="recovery-title">{t('recoveryTitle')}</h2>
      <p>{t('recoveryNote')}</p>
      <ul class="codes" data-testid="recovery-codes">
        {codes.map((c) => (
          <li key={c}>
            <code>{c}</code>
          </li>
        ))}
      </ul>
      <div class="row">
        <button
          type="button"
          onClick={() => {
            navigator.clipboard?.writeText(codes.join('\n')).then(() => setCopied(true), () => {});
          }}
        >
          {copied ? t('copied') : t('copy')}
        </button>
        <button type="button" class="primary" onClick={onDone}>
          {t('recoveryDone')}
        </button>
      </div>
    </section>
  );
}

interface Begin {
  qr: string;
  secret: string;
  uri: string;
}

// Begin, scan, confirm with a code, then the recovery codes. Setting up
// again while the second factor is on needs the password.
export function TwoFactorSetup({
  onDone,
  onCancel,
  required,
  password,
}: {
  onDone(): void;
  onCancel?(): void;
  required?: boolean;
  password?: string;
}) {
  const [begin, setBegin] = useState<Begin | null>(null);
  const [code, setCode] = useState('');
  const [codes, setCodes] = useState<string[] | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    const begun = password === undefined ? post<Begin>('/api/2fa/begin') : withPass<Begin>('/api/2fa/begin', password);
    begun.then(setBegin, (e) => setError(errText(e)));
  }, []);

  if (codes) return <RecoveryCodes codes={codes} onDone={onDone} />;

  const confirm = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const a = await post<{ recovery: string[] }>('/api/2fa/confirm', { code });
      setCodes(a.recovery ?? []);
    } catch (err) {
      setError(errText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="twofa-setup" onSubmit={confirm} aria-labelledby="setup-title">
      <h2 id="setup-title">{t('setupTitle')}</h2>
      {required && <p>{t('setupRequired')}</p>}
      <p>{t('setupScan')}</p>
      {begin ? (
        <div class="qr-block">
          {begin.qr && <img class="qr" src={begin.qr} alt={t('qrAlt')} width={180} height={180} />}
          <p>
            {t('setupKey')}: <code data-testid="totp-secret">{begin.secret}</code>
          </p>
        </div>
      ) : (
        !error && <p role="status">{t('loading')}</p>
      )}
      <label>
        <span>{t('code')}</span>
        <input
          name="code"
          inputMode="numeric"
          autoComplete="one-time-code"
          required
          value={code}
          onInput={(e) => setCode(e.currentTarget.value)}
        />
      </label>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="row">
        {onCancel && (
          <button type="button" onClick={onCancel}>
            {t('cancel')}
          </button>
        )}
        <button class="primary" type="submit" disabled={busy || !begin}>
          {t('setupConfirm')}
        </button>
      </div>
    </form>
  );
}

interface Status {
  allowed: boolean;
  enabled: boolean;
  required: boolean;
}

// The two-factor tab of the settings.
export function TwoFactorSettings() {
  const [status, setStatus] = useState<Status | null>(null);
  const [mode, setMode] = useState<'view' | 'setup' | 'reset' | 'disable' | 'regen'>('view');
  const [password, setPassword] = useState('');
  const [codes, setCodes] = useState<string[] | null>(null);
  const [error, setError] = useState('');

  const load = () => call<Status>('/api/2fa').then(setStatus, (e) => setError(errText(e)));
  useEffect(() => {
    load();
  }, []);

  if (codes)
    return (
      <RecoveryCodes
        codes={codes}
        onDone={() => {
          setCodes(null);
          setMode('view');
        }}
      />
    );
  if (mode === 'setup')
    return (
      <TwoFactorSetup
        password={status?.enabled ? password : undefined}
        onDone={() => {
          setMode('view');
          setPassword('');
          load();
        }}
        onCancel={() => {
          setMode('view');
          setPassword('');
          load();
        }}
      />
    );

  const withPassword = async (e: Event) => {
    e.preventDefault();
    setError('');
    if (mode === 'reset') {
      setMode('setup');
      return;
    }
    try {
      if (mode === 'disable') {
        await withPass('/api/2fa/disable', password);
        setMode('view');
        load();
      } else {
        const a = await withPass<{ recovery: string[] }>('/api/2fa/regen', password);
        setCodes(a.recovery ?? []);
      }
      setPassword('');
    } catch (err) {
      setError(errText(err));
    }
  };

  return (
    <section aria-labelledby="twofa-title">
      <h2 id="twofa-title">{t('twofaSettings')}</h2>
      {!status ? (
        error ? null : <p role="status">{t('loading')}</p>
      ) : !status.allowed && !status.enabled ? (
        <p>{t('twofaUnavailable')}</p>
      ) : (
        <>
          <p>{status.enabled ? t('twofaOn') : t('twofaOff')}</p>
          {mode === 'view' && (
            <div class="row">
              {!status.enabled && status.allowed && (
                <button class="primary" type="button" onClick={() => setMode('setup')}>
                  {t('twofaEnable')}
                </button>
              )}
              {status.enabled && (
                <>
                  {status.allowed && (
                    <button type="button" onClick={() => setMode('reset')}>
                      {t('twofaReset')}
                    </button>
                  )}
                  <button type="button" onClick={() => setMode('regen')}>
                    {t('twofaRegen')}
                  </button>
                  {!status.required && (
                    <button type="button" class="danger" onClick={() => setMode('disable')}>
                      {t('twofaDisable')}
                    </button>
                  )}
                </>
              )}
            </div>
          )}
          {(mode === 'disable' || mode === 'regen' || mode === 'reset') && (
            <form onSubmit={withPassword}>
              <label>
                <span>{t('confirmPassword')}</span>
                <input
                  type="password"
                  autoComplete="current-password"
                  required
                  value={password}
                  onInput={(e) => setPassword(e.currentTarget.value)}
                />
              </label>
              <div class="row">
                <button type="button" onClick={() => (setMode('view'), setPassword(''))}>
                  {t('cancel')}
                </button>
                <button type="submit" class={mode === 'disable' ? 'danger' : 'primary'}>
                  {mode === 'disable' ? t('twofaDisable') : mode === 'reset' ? t('twofaReset') : t('twofaRegen')}
                </button>
              </div>
            </form>
          )}
        </>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
