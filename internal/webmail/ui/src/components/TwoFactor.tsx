import { useEffect, useState } from 'preact/hooks';
import { call, errText, post } from '../api';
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

// Begin, scan, confirm with a code, then the recovery codes.
export function TwoFactorSetup({ onDone, onCancel, required }: { onDone(): void; onCancel?(): void; required?: boolean }) {
  const [begin, setBegin] = useState<Begin | null>(null);
  const [code, setCode] = useState('');
  const [codes, setCodes] = useState<string[] | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    post<Begin>('/api/2fa/begin').then(setBegin, (e) => setError(errText(e)));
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
          {begin.qr && <img class="qr" src={begin.qr} alt="QR code" width={180} height={180} />}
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
  const [mode, setMode] = useState<'view' | 'setup' | 'disable' | 'regen'>('view');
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
        onDone={() => {
          setMode('view');
          load();
        }}
        onCancel={() => {
          setMode('view');
          load();
        }}
      />
    );

  const withPassword = async (e: Event) => {
    e.preventDefault();
    setError('');
    try {
      if (mode === 'disable') {
        await post('/api/2fa/disable', { password });
        setMode('view');
        load();
      } else {
        const a = await post<{ recovery: string[] }>('/api/2fa/regen', { password });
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
          {(mode === 'disable' || mode === 'regen') && (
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
                <button type="button" onClick={() => setMode('view')}>
                  {t('cancel')}
                </button>
                <button type="submit" class={mode === 'disable' ? 'danger' : 'primary'}>
                  {mode === 'disable' ? t('twofaDisable') : t('twofaRegen')}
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
