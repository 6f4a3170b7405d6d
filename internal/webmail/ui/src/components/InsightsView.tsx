// The insights screen (loaded on demand): /api/analytics over a chosen
// range as small charts with a table behind each, and the recorded
// unsubscriptions when the server keeps a list of them.
import { useEffect, useState } from 'preact/hooks';
import { errText } from '../api';
import { DEFAULT_RANGE, fetchAnalytics, takeAnalytics } from '../analyticsFetch';
import { dayMonthText } from '../datefmt';
import { language, t } from '../i18n';
import { continuousDays, durationParts, parseUnsubscribed, perMonth, RANGES, type Analytics, type UnsubRecord } from '../insights';
import { BarsPicture, ChartFigure, HeatPicture, MonthsPicture, VolumePicture } from './Charts';
import { Dialog } from './Dialog';

// While the index is being built the answer says so: asked again after this.
const INDEXING_RETRY_MS = 3000;

export function durationText(mins: number): string {
  const parts = durationParts(mins);
  if (!parts.length) return t('durNone');
  return parts.map((p) => t(p.unit === 'd' ? 'durDays' : p.unit === 'h' ? 'durHours' : 'durMinutes', { n: p.n })).join(' ');
}

// The recorded unsubscriptions; null when the server has no such list (an
// unknown /api/ path answers the start page, not JSON).
async function loadUnsubscribed(): Promise<UnsubRecord[] | null> {
  try {
    const r = await fetch('/api/unsubscribed', { credentials: 'same-origin' });
    if (!r.ok || !(r.headers.get('Content-Type') ?? '').includes('json')) return null;
    return parseUnsubscribed(JSON.parse(await r.text()));
  } catch {
    return null;
  }
}

export function InsightsView({ onClose }: { onClose(): void }) {
  const [range, setRange] = useState(DEFAULT_RANGE);
  // The answer on show; while another range is asked for it stays (so the
  // focus and the scroll position stay) and the screen is marked busy.
  const [data, setData] = useState<Analytics | null>(null);
  const [busy, setBusy] = useState(true);
  const [error, setError] = useState('');
  const [unsubs, setUnsubs] = useState<UnsubRecord[] | null>(null);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const load = (first: boolean) =>
      (first ? takeAnalytics(range) : fetchAnalytics(range)).then(
        (a) => {
          if (!live) return;
          setError('');
          setData(a);
          setBusy(false);
          if (a.indexing) timer = setTimeout(() => load(false), INDEXING_RETRY_MS);
        },
        (e) => {
          if (!live) return;
          setError(errText(e));
          setBusy(false);
        },
      );
    setBusy(true);
    load(true);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [range]);
  useEffect(() => {
    loadUnsubscribed().then(setUnsubs);
  }, []);

  const lang = language();
  const day = (s: number) => dayMonthText(new Date(s * 1000), lang, (data?.rangeDays ?? range) > 300);
  const weekdays = t('weekdaysShort').split(' ');
  const hours = (h: number) => `${h}:00`;

  return (
    <Dialog title={t('insightsTitle')} onClose={onClose} wide>
      <div class="insights" aria-busy={busy} data-range={data?.rangeDays}>
        <label class="range-pick">
          {t('insightsRange')}
          <select value={range} onChange={(e) => setRange(Number(e.currentTarget.value))}>
            {RANGES.map((r) => (
              <option key={r} value={r}>
                {t('lastDays', { n: r })}
              </option>
            ))}
          </select>
        </label>
        {error && (
          <p class="form-error" role="alert">
            {error}
          </p>
        )}
        {busy && <p role="status">{t('loading')}</p>}
        {data?.indexing && <p role="status">{t('insightsIndexing')}</p>}
        {data && !data.indexing && (
          <>
            <dl class="stat-cards" aria-label={t('insightsSummary')}>
              <div>
                <dt>{t('statReceived')}</dt>
                <dd data-stat="received">{data.received}</dd>
              </div>
              <div>
                <dt>{t('statSent')}</dt>
                <dd data-stat="sent">{data.sent}</dd>
              </div>
              <div>
                <dt>{t('statResponse')}</dt>
                <dd data-stat="response">{durationText(data.responseMedianMins)}</dd>
              </div>
              <div>
                <dt>{t('statReplyDebt')}</dt>
                <dd data-stat="replyDebt">{data.replyDebt}</dd>
              </div>
              <div>
                <dt>{t('statUnsubscribed')}</dt>
                <dd data-stat="unsubscribed">{data.unsubscribed}</dd>
              </div>
            </dl>
            <ChartFigure
              id="chart-volume"
              title={t('chartVolume')}
              picture={
                (data.volumeDay ?? []).length ? (
                  <>
                    <VolumePicture days={continuousDays(data.volumeDay ?? [], data.rangeDays, Date.now())} dayLabel={day} />
                    <p class="chart-key">
                      <span class="key-in" /> {t('chartReceived')} <span class="key-out" /> {t('chartSent')}
                    </p>
                  </>
                ) : (
                  <p class="muted">{t('chartNoMail')}</p>
                )
              }
              head={[t('chartDay'), t('chartReceived'), t('chartSent')]}
              rows={(data.volumeDay ?? []).map((d) => [day(d.day), d.in, d.out])}
            />
            <ChartFigure
              id="chart-senders"
              title={t('chartSenders')}
              picture={(data.topSenders ?? []).length ? <BarsPicture items={data.topSenders ?? []} /> : <p class="muted">{t('chartNoMail')}</p>}
              head={[t('chartSender'), t('chartMessages')]}
              rows={(data.topSenders ?? []).map((x) => [x.label, x.count])}
            />
            <ChartFigure
              id="chart-recipients"
              title={t('chartRecipients')}
              picture={
                (data.topRecipients ?? []).length ? <BarsPicture items={data.topRecipients ?? []} /> : <p class="muted">{t('chartNoMail')}</p>
              }
              head={[t('chartRecipient'), t('chartMessages')]}
              rows={(data.topRecipients ?? []).map((x) => [x.label, x.count])}
            />
            <ChartFigure
              id="chart-hours"
              title={t('chartHours')}
              picture={<HeatPicture grid={data.heatmap} weekdays={weekdays} />}
              head={[t('chartWeekday'), ...Array.from({ length: 24 }, (_, h) => hours(h))]}
              rows={data.heatmap.map((row, d) => [weekdays[d] ?? String(d), ...row])}
            />
            {unsubs && (
              <ChartFigure
                id="chart-unsub"
                title={t('chartUnsubscribed')}
                picture={
                  <MonthsPicture
                    months={perMonth(unsubs, Date.now(), 12).map((m) => ({
                      label: dayMonthText(new Date(m.year, m.month, 1), lang, false).replace(/^1\s+|\s+1$/, ''),
                      count: m.count,
                    }))}
                  />
                }
                head={[t('chartSender'), t('chartDate')]}
                rows={[...unsubs].sort((a, b) => b.at - a.at).map((u) => [u.sender, dayMonthText(new Date(u.at * 1000), lang, true)])}
              />
            )}
          </>
        )}
      </div>
    </Dialog>
  );
}
