import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { call, setUnauthorizedHandler, type Me } from './api';
import { Logo } from './components/Icons';
import { Mail } from './components/Mail';
import { SignIn } from './components/SignIn';
import { TwoFactorSetup } from './components/TwoFactor';
import { pickLang, setLanguage, t } from './i18n';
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

  const checkAccount = () =>
    call<Me>('/api/me', { quiet401: true }).then(
      (m) => setMe(m && m.authenticated ? m : null),
      () => setMe(null),
    );

  // A layout effect: the account check starts as the first render commits,
  // not a frame later.
  useLayoutEffect(() => {
    setUnauthorizedHandler(() => setMe(null));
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
  return <Mail me={me} onSignedOut={() => setMe(null)} onLanguage={changeLanguage} />;
}
