import { useState } from 'preact/hooks';
import type { Settings } from '../api';
import { t } from '../i18n';
import { LANGS, getLang, getTheme, setLang, type Lang, type Theme } from '../storage';
import { chooseTheme } from '../theme';
import { Dialog } from './Dialog';
import { TwoFactorSettings } from './TwoFactor';

interface Props {
  settings: Settings;
  onSave(s: Settings): Promise<void>;
  onLanguage(l: Lang | ''): void;
  onClose(): void;
  initialTab?: 'general' | 'twofa';
}

const LANG_NAMES: Record<Lang, string> = { en: 'English', ru: 'Русский', uk: 'Українська', pl: 'Polski' };

function Choice<T extends string>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: T;
  options: [T, string][];
  onChange(v: T): void;
}) {
  return (
    <label class="field">
      <span>{label}</span>
      <select value={value} onChange={(e) => onChange(e.currentTarget.value as T)}>
        {options.map(([v, k]) => (
          <option key={v} value={v}>
            {k}
          </option>
        ))}
      </select>
    </label>
  );
}

function Toggle({ label, checked, onChange }: { label: string; checked: boolean; onChange(v: boolean): void }) {
  return (
    <label class="check">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.currentTarget.checked)} />
      <span>{label}</span>
    </label>
  );
}

export function SettingsDialog({ settings, onSave, onLanguage, onClose, initialTab }: Props) {
  const [tab, setTab] = useState<'general' | 'twofa'>(initialTab ?? 'general');
  const [s, setS] = useState<Settings>({ ...settings });
  const [theme, setThemeState] = useState<Theme>(getTheme());
  const [lang, setLangState] = useState<Lang | ''>(getLang());
  const [status, setStatus] = useState('');
  const upd = <K extends keyof Settings>(k: K, v: Settings[K]) => setS((o) => ({ ...o, [k]: v }));

  const save = async (e: Event) => {
    e.preventDefault();
    setStatus('');
    try {
      await onSave({ ...s, language: lang });
      setStatus(t('saved'));
    } catch (err) {
      setStatus((err as Error).message || t('requestFailed'));
    }
  };

  return (
    <Dialog title={t('settings')} onClose={onClose} wide>
      <div class="tabs" role="tablist" aria-label={t('settings')}>
        <button type="button" role="tab" aria-selected={tab === 'general'} onClick={() => setTab('general')}>
          {t('general')}
        </button>
        <button type="button" role="tab" aria-selected={tab === 'twofa'} onClick={() => setTab('twofa')}>
          {t('twofaSettings')}
        </button>
      </div>
      {tab === 'general' ? (
        <form class="settings" onSubmit={save} role="tabpanel">
          <Choice<Theme>
            label={t('theme')}
            value={theme}
            options={[
              ['system', t('themeSystem')],
              ['light', t('themeLight')],
              ['dark', t('themeDark')],
            ]}
            onChange={(v) => {
              setThemeState(v);
              chooseTheme(v);
            }}
          />
          <Choice<Lang | ''>
            label={t('language')}
            value={lang}
            options={[['', t('langAuto')], ...LANGS.map((l) => [l, LANG_NAMES[l]] as [Lang, string])]}
            onChange={(v) => {
              setLangState(v);
              setLang(v);
              onLanguage(v);
            }}
          />
          <Choice
            label={t('previewPane')}
            value={s.previewPane}
            options={[
              ['right', t('paneRight')],
              ['bottom', t('paneBottom')],
              ['off', t('paneOff')],
            ]}
            onChange={(v) => upd('previewPane', v)}
          />
          <Choice
            label={t('density')}
            value={s.density}
            options={[
              ['slim', t('densitySlim')],
              ['regular', t('densityRegular')],
              ['relaxed', t('densityRelaxed')],
            ]}
            onChange={(v) => upd('density', v)}
          />
          <Choice
            label={t('markReadSetting')}
            value={s.markRead}
            options={[
              ['immediate', t('markReadImmediate')],
              ['delay2', t('markReadDelay2')],
              ['delay5', t('markReadDelay5')],
              ['never', t('markReadNever')],
            ]}
            onChange={(v) => upd('markRead', v)}
          />
          <Choice
            label={t('checkPeriod')}
            value={String(s.checkPeriod)}
            options={[
              ['0', t('off')],
              ...['30', '60', '120', '300', '900'].map((n) => [n, t('seconds', { n })] as [string, string]),
            ]}
            onChange={(v) => upd('checkPeriod', Number(v))}
          />
          <Choice
            label={t('pageSize')}
            value={String(s.listPageSize)}
            options={['25', '50', '100', '200'].map((n) => [n, n] as [string, string])}
            onChange={(v) => upd('listPageSize', Number(v))}
          />
          <Choice
            label={t('inboxLayout')}
            value={s.inboxLayout === 'splits' ? 'simple' : s.inboxLayout}
            options={[
              ['categories', t('layoutCategories')],
              ['simple', t('layoutSimple')],
            ]}
            onChange={(v) => {
              upd('inboxLayout', v);
              upd('categories', v === 'categories');
            }}
          />
          <Toggle label={t('showSnippets')} checked={s.showSnippets} onChange={(v) => upd('showSnippets', v)} />
          <Toggle label={t('groupByDate')} checked={s.groupByDate} onChange={(v) => upd('groupByDate', v)} />
          <Toggle label={t('conversationsSetting')} checked={s.conversations} onChange={(v) => upd('conversations', v)} />
          <Toggle label={t('showImagesSetting')} checked={s.showImages} onChange={(v) => upd('showImages', v)} />
          <div class="row">
            <span role="status" aria-live="polite" class="muted">
              {status}
            </span>
            <button type="submit" class="primary">
              {t('save')}
            </button>
          </div>
        </form>
      ) : (
        <div role="tabpanel">
          <TwoFactorSettings />
        </div>
      )}
    </Dialog>
  );
}
