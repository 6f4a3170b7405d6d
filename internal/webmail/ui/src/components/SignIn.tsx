import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, call, errText, type LoginAnswer, type Me } from '../api';
import { startCaptcha, type Solving } from '../captcha';
import { t } from '../i18n';
import { Logo } from './Icons';

interface Props {
  onSignedIn(me: Me): void;
}

export function SignIn({ onSignedIn }: Props) {
  const [address, setAddress] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [code, setCode] = useState('');
  const [pending, setPending] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const solving = useRef<Solving | null>(null);
  const codeRef = useRef<HTMLInputElement>(null);

  const solveFresh = () => {
    solving.current?.cancel();
    setProgress(0);
    solving.current = startCaptcha((f) => setProgress(f));
  };

  const checkCaptcha = async () => {
    try {
      const meta = await call<{ captcha: boolean }>('/api/loginmeta', { quiet401: true });
      if (meta.captcha) solveFresh();
      else {
        solving.current?.cancel();
        solving.current = null;
        setProgress(null);
      }
    } catch {
      // the sign-in itself reports what is wrong
    }
  };

  useEffect(() => {
    checkCaptcha();
    return () => solving.current?.cancel();
  }, []);

  useEffect(() => {
    if (pending) codeRef.current?.focus();
  }, [pending]);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    const inPlay = solving.current !== null;
    try {
      const captcha = solving.current ? await solving.current.result : '';
      const a = await call<LoginAnswer>('/api/login', {
        body: { address, password, remember, captcha },
        quiet401: true,
      });
      if (a.twofa_required && a.pending) {
        setPending(a.pending);
        setCode('');
      } else {
        onSignedIn(a as Me);
      }
    } catch (err) {
      setError(errText(err));
      // A used or refused solution cannot be sent again; failures may also
      // have made one necessary.
      if (inPlay) solveFresh();
      else checkCaptcha();
    } finally {
      setBusy(false);
    }
  };

  const submitCode = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const me = await call<Me>('/api/login/2fa', { body: { pending, code, remember }, quiet401: true });
      onSignedIn(me);
    } catch (err) {
      setError(errText(err));
      if (err instanceof ApiError && /timed out/i.test(err.message)) setPending('');
    } finally {
      setBusy(false);
    }
  };

  return (
    <main class="signin">
      <div class="signin-card">
        <Logo />
        {!pending ? (
          <form onSubmit={submit} aria-labelledby="signin-title">
            <h1 id="signin-title">{t('signInTitle')}</h1>
            <label>
              <span>{t('email')}</span>
              <input
                name="address"
                type="email"
                autoComplete="username"
                required
                value={address}
                onInput={(e) => setAddress(e.currentTarget.value)}
              />
            </label>
            <label>
              <span>{t('password')}</span>
              <input
                name="password"
                type="password"
                autoComplete="current-password"
                required
                value={password}
                onInput={(e) => setPassword(e.currentTarget.value)}
              />
            </label>
            <label class="check">
              <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.currentTarget.checked)} />
              <span>{t('remember')}</span>
            </label>
            {progress !== null && (
              <div class="captcha" role="status" aria-live="polite">
                <progress max={1} value={progress} aria-label={t('verifying', { pct: Math.floor(progress * 100) })} />
                <span>{progress >= 1 ? t('verified') : t('verifying', { pct: Math.floor(progress * 100) })}</span>
              </div>
            )}
            {error && (
              <p class="error" role="alert">
                {error}
              </p>
            )}
            <button class="primary" type="submit" disabled={busy}>
              {busy ? t('signingIn') : t('signIn')}
            </button>
          </form>
        ) : (
          <form onSubmit={submitCode} aria-labelledby="code-title">
            <h1 id="code-title">{t('twofaTitle')}</h1>
            <p>{t('twofaPrompt')}</p>
            <label>
              <span>{t('code')}</span>
              <input
                ref={codeRef}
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
              <button type="button" onClick={() => setPending('')}>
                {t('back')}
              </button>
              <button class="primary" type="submit" disabled={busy}>
                {t('verify')}
              </button>
            </div>
          </form>
        )}
      </div>
    </main>
  );
}
