// The editor of the screener and the inbox splits (loaded on demand).
import { useState } from 'preact/hooks';
import { errText, type Settings } from '../api';
import { t, type Key } from '../i18n';
import { blankSplit, cleanSplits, SPLIT_FIELDS, SPLIT_OPS, type ScreenerConfig, type Split, type SplitCond } from '../organise';
import { Dialog } from './Dialog';
import type { Organise } from './InboxLanes';

interface Props {
  o: Organise;
  settings: Settings;
  onSaveSettings(s: Settings): Promise<void>;
  onClose(): void;
}

const move = <T,>(list: T[], i: number, d: number): T[] => {
  const j = i + d;
  if (j < 0 || j >= list.length) return list;
  const out = [...list];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
};

export function OrganiseEditor({ o, settings, onSaveSettings, onClose }: Props) {
  const [scr, setScr] = useState<ScreenerConfig>(o.screener ?? { enabled: false, approved: [], screened: [] });
  const [splits, setSplits] = useState<Split[]>(o.splits.map((sp) => ({ ...sp, conds: [...(sp.conds ?? [])] })));
  const [layout, setLayout] = useState(settings.inboxLayout);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const setSplit = (i: number, change: Partial<Split>) => setSplits((l) => l.map((sp, k) => (k === i ? { ...sp, ...change } : sp)));
  const setCond = (i: number, j: number, change: Partial<SplitCond>) =>
    setSplit(i, { conds: splits[i].conds.map((c, k) => (k === j ? { ...c, ...change } : c)) });

  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await o.saveScreener(scr);
      await o.saveSplits(cleanSplits(splits));
      if (layout !== settings.inboxLayout) await onSaveSettings({ ...settings, inboxLayout: layout });
      onClose();
    } catch (x) {
      setError(errText(x));
    } finally {
      setBusy(false);
    }
  };

  const senderList = (which: 'approved' | 'screened', title: string) => (
    <fieldset class="sender-list">
      <legend>{title}</legend>
      {scr[which].length === 0 && <p class="muted">{t('listEmpty')}</p>}
      <ul>
        {scr[which].map((x) => (
          <li key={x}>
            <span>{x}</span>
            <button
              type="button"
              class="icon-btn"
              aria-label={t('removeSender', { what: x })}
              onClick={() => setScr({ ...scr, [which]: scr[which].filter((y) => y !== x) })}
            >
              ×
            </button>
          </li>
        ))}
      </ul>
    </fieldset>
  );

  return (
    <Dialog title={t('organiseTitle')} onClose={onClose} wide>
      <form class="organise editor" onSubmit={save}>
        <section>
          <h3>{t('screener')}</h3>
          <label class="check">
            <input type="checkbox" checked={scr.enabled} onChange={(e) => setScr({ ...scr, enabled: e.currentTarget.checked })} />
            {t('screenerOn')}
          </label>
          <div class="two-col">
            {senderList('approved', t('approvedSenders'))}
            {senderList('screened', t('screenedSenders'))}
          </div>
        </section>
        <section>
          <h3>{t('splits')}</h3>
          <label>
            {t('inboxLayout')}{' '}
            <select value={layout} onChange={(e) => setLayout(e.currentTarget.value as Settings['inboxLayout'])}>
              <option value="categories">{t('layoutCategories')}</option>
              <option value="splits">{t('layoutSplits')}</option>
              <option value="simple">{t('layoutSimple')}</option>
            </select>
          </label>
          <ol class="rule-list">
            {splits.map((sp, i) => (
              <li key={i} class="rule" aria-label={t('splitN', { n: i + 1 })}>
                <div class="rule-head">
                  <label>
                    {t('splitName')}{' '}
                    <input value={sp.name} maxLength={40} onInput={(e) => setSplit(i, { name: e.currentTarget.value })} />
                  </label>
                  <label>
                    {t('matchLabel')}{' '}
                    <select value={sp.match === 'any' ? 'any' : 'all'} onChange={(e) => setSplit(i, { match: e.currentTarget.value })}>
                      <option value="all">{t('matchAll')}</option>
                      <option value="any">{t('matchAny')}</option>
                    </select>
                  </label>
                  <span class="rule-tools">
                    <button type="button" class="icon-btn" aria-label={t('moveUp')} disabled={i === 0} onClick={() => setSplits(move(splits, i, -1))}>
                      ↑
                    </button>
                    <button type="button" class="icon-btn" aria-label={t('moveDown')} disabled={i === splits.length - 1} onClick={() => setSplits(move(splits, i, 1))}>
                      ↓
                    </button>
                    <button type="button" class="danger" onClick={() => setSplits(splits.filter((_, k) => k !== i))}>
                      {t('delete')}
                    </button>
                  </span>
                </div>
                {sp.conds.map((c, j) => (
                  <div class="cond" key={j}>
                    <select aria-label={t('condField')} value={c.field} onChange={(e) => setCond(i, j, { field: e.currentTarget.value })}>
                      {SPLIT_FIELDS.map((f) => (
                        <option key={f} value={f}>
                          {t(`sf_${f}` as Key)}
                        </option>
                      ))}
                    </select>
                    <select aria-label={t('condOp')} value={c.op} onChange={(e) => setCond(i, j, { op: e.currentTarget.value })}>
                      {SPLIT_OPS.map((f) => (
                        <option key={f} value={f}>
                          {t(`op_${f}` as Key)}
                        </option>
                      ))}
                    </select>
                    {c.field !== 'unread' && c.field !== 'attachment' && (
                      <input aria-label={t('condValue')} value={c.value} maxLength={200} onInput={(e) => setCond(i, j, { value: e.currentTarget.value })} />
                    )}
                    <button type="button" class="icon-btn" aria-label={t('removeCond')} onClick={() => setSplit(i, { conds: sp.conds.filter((_, k) => k !== j) })}>
                      ×
                    </button>
                  </div>
                ))}
                <button type="button" class="link" onClick={() => setSplit(i, { conds: [...sp.conds, { field: 'from', op: 'contains', value: '' }] })}>
                  {t('addCond')}
                </button>
              </li>
            ))}
          </ol>
          <button type="button" onClick={() => setSplits([...splits, blankSplit()])}>
            {t('addSplit')}
          </button>
        </section>
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        <div class="actions">
          <button type="button" onClick={onClose}>
            {t('cancel')}
          </button>
          <button type="submit" class="primary" disabled={busy}>
            {t('save')}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
