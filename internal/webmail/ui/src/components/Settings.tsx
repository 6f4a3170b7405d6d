import { useEffect, useState } from 'preact/hooks';
import { call, errText, type Settings } from '../api';
import { t } from '../i18n';
import { LANGS, getLang, getTheme, setLang, type Lang, type Theme } from '../storage';
import { chooseTheme } from '../theme';
import { SaveRow } from './Controls';
import { Dialog } from './Dialog';
import { TwoFactorSettings } from './TwoFactor';
import { DavNote } from './DavAddress';
import { MoreSettings } from './SettingsMore';

interface Props {
  settings: Settings;
  onSave(s: Settings): Promise<void>;
  onLanguage(l: Lang | ''): void;
  onClose(): void;
  initialTab?: SettingsTab;
  // The signed-in mailbox, for the address book address to give a phone.
  mailbox?: string;
  // The administrator allows the assistant: its provider tab is offered.
  assistant?: boolean;
  onAssistantChanged?(c: import('../assistant').AIConfig): void;
}

export type SettingsTab = 'general' | 'twofa' | 'identities' | 'signatures' | 'templates' | 'more' | 'assistant';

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

export function SettingsDialog({ settings, onSave, onLanguage, onClose, initialTab, mailbox, assistant, onAssistantChanged }: Props) {
  const [tab, setTab] = useState<SettingsTab>(initialTab ?? 'general');
  // The list screens of the composer load on demand.
  const [lists, setLists] = useState<typeof import('./ComposeSettings') | null>(null);
  const [sigs, setSigs] = useState<{ id: string; name: string }[]>([]);
  useEffect(() => {
    call<{ signatures: { id: string; name: string }[] | null }>('/api/signatures').then((a) => setSigs(a.signatures ?? []), () => {});
  }, [tab]);
  useEffect(() => {
    if (tab !== 'general' && tab !== 'twofa' && tab !== 'assistant' && !lists) import('./ComposeSettings').then((m) => setLists(() => m));
  }, [tab]);
  // The assistant's tab loads on demand too.
  const [aiMod, setAiMod] = useState<typeof import('./AssistantSettings') | null>(null);
  useEffect(() => {
    if (tab === 'assistant' && !aiMod) import('./AssistantSettings').then((m) => setAiMod(() => m));
  }, [tab]);
  const sigOptions: [string, string][] = [['', t('sigFirst')], ...sigs.map((x) => [x.id, x.name || x.id] as [string, string])];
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
      setStatus(errText(err));
    }
  };

  return (
    <Dialog title={t('settings')} onClose={onClose} wide>
      <div
        class="tabs"
        role="tablist"
        aria-label={t('settings')}
        ref={(el) => {
          // Opened on the assistant's tab (the last): it is in view and has the focus.
          if (!el || el.dataset.shown || initialTab !== 'assistant') return;
          el.dataset.shown = '1';
          const on = el.querySelector<HTMLElement>('[aria-selected=true]');
          if (on && on !== el.firstElementChild) requestAnimationFrame(() => (on.scrollIntoView?.({ block: 'nearest', inline: 'nearest' }), on.focus()));
        }}
      >
        <button type="button" role="tab" aria-selected={tab === 'general'} onClick={() => setTab('general')}>
          {t('general')}
        </button>
        {(['identities', 'signatures', 'templates'] as const).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={tab === k} onClick={() => setTab(k)}>
            {t(k)}
          </button>
        ))}
        <button type="button" role="tab" aria-selected={tab === 'twofa'} onClick={() => setTab('twofa')}>
          {t('twofaSettings')}
        </button>
        <button type="button" role="tab" aria-selected={tab === 'more'} onClick={() => setTab('more')}>
          {t('moreSettings')}
        </button>
        {assistant && (
          <button type="button" role="tab" aria-selected={tab === 'assistant'} onClick={() => setTab('assistant')}>
            {t('aiTitle')}
          </button>
        )}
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
            value={s.inboxLayout}
            options={[
              ['categories', t('layoutCategories')],
              ['simple', t('layoutSimple')],
              ['splits', t('layoutSplits')],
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
          <h3 class="settings-head">{t('composeSettings')}</h3>
          <Choice
            label={t('undoSendSetting')}
            value={String(s.undoSend)}
            options={[['0', t('off')], ...['5', '10', '20'].map((n) => [n, t('seconds', { n })] as [string, string])]}
            onChange={(v) => upd('undoSend', Number(v))}
          />
          <Choice
            label={t('replyPosition')}
            value={s.replyAbove ? 'above' : 'below'}
            options={[
              ['above', t('replyAboveOpt')],
              ['below', t('replyBelowOpt')],
            ]}
            onChange={(v) => upd('replyAbove', v === 'above')}
          />
          <Choice
            label={t('readReceiptsSetting')}
            value={s.readReceipts}
            options={[
              ['ask', t('receiptsAsk')],
              ['always', t('receiptsAlways')],
              ['never', t('receiptsNever')],
            ]}
            onChange={(v) => upd('readReceipts', v)}
          />
          <Choice
            label={t('composeFontSetting')}
            value={s.composeFont}
            options={[
              ['sans', t('fontSans')],
              ['serif', t('fontSerif')],
              ['mono', t('fontMono')],
            ]}
            onChange={(v) => upd('composeFont', v)}
          />
          <Choice
            label={t('composeSizeSetting')}
            value={String(s.composeSize)}
            options={['12', '13', '14', '15', '16', '18', '20', '24'].map((n) => [n, `${n} px`] as [string, string])}
            onChange={(v) => upd('composeSize', Number(v))}
          />
          <Choice
            label={t('sigPlacementSetting')}
            value={s.signaturePlacement}
            options={[
              ['above', t('sigAbove')],
              ['below', t('sigBelow')],
            ]}
            onChange={(v) => upd('signaturePlacement', v)}
          />
          <Toggle label={t('signatureOnSetting')} checked={s.signatureOn} onChange={(v) => upd('signatureOn', v)} />
          <Choice label={t('defaultSigNewSetting')} value={s.defaultSigNew} options={sigOptions} onChange={(v) => upd('defaultSigNew', v)} />
          <Choice label={t('defaultSigReplySetting')} value={s.defaultSigReply} options={sigOptions} onChange={(v) => upd('defaultSigReply', v)} />
          {mailbox && (
            <>
              <h3 class="settings-head">{t('davTitle')}</h3>
              <DavNote mailbox={mailbox} />
            </>
          )}
          <SaveRow status={status} />
        </form>
      ) : tab === 'assistant' && assistant ? (
        <div role="tabpanel">
          {aiMod ? <aiMod.AssistantSettings onChanged={onAssistantChanged} /> : <p role="status">{t('loading')}</p>}
        </div>
      ) : tab === 'more' ? (
        <div role="tabpanel">
          <MoreSettings />
        </div>
      ) : tab === 'twofa' ? (
        <div role="tabpanel">
          <TwoFactorSettings />
        </div>
      ) : (
        <div role="tabpanel">
          {!lists ? (
            <p role="status">{t('loading')}</p>
          ) : tab === 'identities' ? (
            <lists.IdentitiesSettings />
          ) : tab === 'signatures' ? (
            <lists.SignaturesSettings />
          ) : (
            <lists.TemplatesSettings />
          )}
        </div>
      )}
    </Dialog>
  );
}
