import { render } from 'preact';
import { App } from './app';
import { mark } from './early';
import { pickLang, startIn } from './i18n';
import { getLang } from './storage';
import { applyTheme } from './theme';
import { readParams } from './urlstate';
import './styles.css';

mark('script');
const lang = pickLang(getLang(), typeof navigator !== 'undefined' ? navigator.languages ?? [navigator.language] : []);
applyTheme();

// The worker claims the open pages when it activates, but a page whose
// navigation was still in flight at that moment is passed over (it was not
// yet a client that could be claimed) and would stay uncontrolled, without
// offline reading, until the next navigation. Such a page asks the active
// worker to claim it.
if ('serviceWorker' in navigator && !readParams(location.search).popout) {
  addEventListener('load', () => {
    const sw = navigator.serviceWorker;
    sw.register('/sw.js').catch(() => {});
    sw.ready.then((reg) => {
      if (!sw.controller) reg.active?.postMessage('claim');
    }, () => {});
  });
}

// English renders at once; another language once its texts have loaded.
startIn(lang, () => {
  render(<App />, document.getElementById('app')!);
});
