import { render } from 'preact';
import { App } from './app';
import { pickLang, setLanguage } from './i18n';
import { getLang } from './storage';
import { applyTheme } from './theme';
import './styles.css';

setLanguage(pickLang(getLang(), typeof navigator !== 'undefined' ? navigator.languages ?? [navigator.language] : []));
applyTheme();

const params = new URLSearchParams(location.search);
if ('serviceWorker' in navigator && !params.has('popout')) {
  addEventListener('load', () => {
    navigator.serviceWorker.register('/sw.js').catch(() => {});
  });
}

render(<App />, document.getElementById('app')!);
