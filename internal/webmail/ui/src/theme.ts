import { getTheme, setTheme, type Theme } from './storage';

// Applies a theme to the page: light or dark fix it, system follows the
// colour preference of the system.
export function applyTheme(t: Theme = getTheme()): void {
  const root = document.documentElement;
  if (t === 'light' || t === 'dark') root.setAttribute('data-theme', t);
  else root.removeAttribute('data-theme');
}

export function chooseTheme(t: Theme): void {
  setTheme(t);
  applyTheme(t);
}

export function isDark(): boolean {
  const t = getTheme();
  if (t === 'dark') return true;
  if (t === 'light') return false;
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
}
