import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ApiError, call, setUnauthorizedHandler, type Me } from './api';
import { Logo } from './components/Icons';
import { endEarly, mark } from './early';
import { Mail } from './components/Mail';
import { SignIn } from './components/SignIn';
import { TwoFactorSetup } from './components/TwoFactor';
import { pickLang, setLanguage, t } from './i18n';
import { forgetSession } from './session';
import type { Lang } from './storage';
import { readParams } from './urlstate';

// A compose-only window (opened by "pop out"); its code loads on demand.
const popout = typeof location !== 'undefined' && readParams(location.search).popout;

function Popout({ me }: { me: Me }) {
  const [mod, setMod] = useState<typeof import('./components/Compose') | null>(null);
  useEffect(() => {
    import('./components/Compose').then((m) => setMod(() => m));
  }, []);
  return mod ? <mod.PopoutCompose me={me} /> : <p role="status">{t('loading')}</p>;
}

export function App() {
  // undefined while the account is being checked, null when signed out.
  const [me, setMe] = useState<Me | null | undefined>(undefined);
  const [, setLangTick] = useState(0);
  // The session ended (sign-out or 401): what it left in the browser goes
  // once the mail screen is gone, so nothing it writes on the way out stays.
  const ended = useRef(false);
  const endSession = () => {
    ended.current = true;
    setMe(null);
  };
  // A screen other than the mail screen takes none of the answers the start
  // page asked for ahead.
  useEffect(() => {
    if (me !== undefined) mark('account');
    if (me === null || me?.mustSetup2FA || popout) endEarly();
  }, [me]);
  useEffect(() => {
    if (me === null && ended.current) {
      ended.current = false;
      forgetSession();
    }
  }, [me]);

  // Offline without a kept answer the account cannot be checked: the sign-in
  // screen shows, but the session's drafts stay.
  const checkAccount = () =>
    call<Me>('/api/me', { quiet401: true }).then(
      (m) => (m && m.authenticated ? setMe(m) : endSession()),
      (e) => (e instanceof ApiError && e.status === 401 ? endSession() : setMe(null)),
    );

  // A layout effect: the account check starts as the first render commits,
  // not a frame later.
  useLayoutEffect(() => {
    setUnauthorizedHandler(endSession);
    checkAccount();
    return () => setUnauthorizedHandler(null);
  }, []);

  // The screen changes language when the texts have loaded; it stays as it
  // is if they cannot be.
  const changeLanguage = (l: Lang | '') => {
    setLanguage(pickLang(l, navigator.languages ?? [navigator.language])).then(
      () => setLangTick((n) => n + 1),
      () => {},
    );
  };

  if (me === undefined)
    return (
      <main class="splash" aria-busy="true">
        <Logo />
        <p role="status">{t('loading')}</p>
      </main>
    );
  if (me === null) return <SignIn onSignedIn={setMe} />;
  if (me.mustSetup2FA)
    return (
      <main class="signin">
        <div class="signin-card wide">
          <Logo />
          <TwoFactorSetup required onDone={checkAccount} />
        </div>
      </main>
    );
  if (popout) return <Popout me={me} />;
  return <Mail me={me} onSignedOut={endSession} onLanguage={changeLanguage} />;
}
