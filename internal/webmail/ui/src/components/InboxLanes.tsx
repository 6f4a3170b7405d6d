// The inbox sorted by the owner's choices: the screener's lanes (the inbox
// proper, new senders, screened-out senders) and, with the "splits" inbox
// layout, one tab per split. The messages stay in the inbox; only what is
// shown changes.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { call, errText, type MessageHeader, type Settings } from '../api';
import { t } from '../i18n';
import { decide, laneOf, senderOf, splitOf, type LabelRef, type Lane, type ScreenerConfig, type Split } from '../organise';
import { replaceParam } from '../urlstate';

export interface Organise {
  screener: ScreenerConfig | null;
  splits: Split[];
  labels: LabelRef[];
  lane: Lane;
  split: string;
  setLane(l: Lane): void;
  setSplit(id: string): void;
  // Allows or blocks a sender (an address or "@domain").
  decide(entry: string, allow: boolean): Promise<void>;
  // Stores what the editor changed.
  saveScreener(c: ScreenerConfig): Promise<void>;
  saveSplits(list: Split[]): Promise<void>;
}

// Loads the screener and splits; the lane to start in comes from the
// address bar ("lane=screener" opens the new senders).
export function useOrganise(startLane: string | null, onError: (text: string) => void): Organise {
  const [screener, setScreener] = useState<ScreenerConfig | null>(null);
  const [splits, setSplits] = useState<Split[]>([]);
  const [labels, setLabels] = useState<LabelRef[]>([]);
  const [lane, setLaneState] = useState<Lane>(startLane === 'screener' ? 'new' : 'approved');
  const [split, setSplit] = useState('');

  useEffect(() => {
    call<ScreenerConfig>('/api/screener').then(setScreener, () => {});
    call<{ splits: Split[] | null }>('/api/splits').then((x) => setSplits(x.splits ?? []), () => {});
    call<{ labels: LabelRef[] | null }>('/api/labels').then((x) => setLabels(x.labels ?? []), () => {});
  }, []);

  const setLane = (l: Lane) => {
    setLaneState(l);
    replaceParam('lane', l === 'new' ? 'screener' : null);
  };

  const saveScreener = async (c: ScreenerConfig) => {
    const saved = await call<ScreenerConfig>('/api/screener', { method: 'PUT', body: c });
    setScreener(saved);
  };

  return {
    screener,
    splits,
    labels,
    lane: screener?.enabled ? lane : 'approved',
    split: splits.some((sp) => sp.id === split) ? split : '',
    setLane,
    setSplit,
    async decide(entry, allow) {
      if (!screener) return;
      try {
        await saveScreener(decide(screener, entry, allow));
      } catch (e) {
        onError(errText(e));
      }
    },
    saveScreener,
    async saveSplits(list) {
      const saved = await call<{ splits: Split[] | null }>('/api/splits', { method: 'PUT', body: { splits: list } });
      setSplits(saved.splits ?? []);
    },
  };
}

// Whether the lanes and splits apply to the list on show.
export function organiseApplies(isInbox: boolean, searching: boolean): boolean {
  return isInbox && !searching;
}

// The rows of the chosen lane and split.
export function organiseRows(rows: readonly MessageHeader[], o: Organise, settings: Settings): MessageHeader[] {
  const inLane = rows.filter((m) => laneOf(m, o.screener) === o.lane);
  if (o.lane !== 'approved' || settings.inboxLayout !== 'splits' || !o.splits.length) return inLane;
  return inLane.filter((m) => splitOf(m, o.splits, o.labels) === o.split);
}

interface Props {
  o: Organise;
  rows: readonly MessageHeader[];
  settings: Settings;
  onEdit(): void;
}

// The lane and split tabs above the list, and in a screener lane the
// senders with one-click decisions.
export function InboxLanes({ o, rows, settings, onEdit }: Props) {
  const screening = !!o.screener?.enabled;
  const showSplits = settings.inboxLayout === 'splits' && o.splits.length > 0 && o.lane === 'approved';
  const counts = useMemo(() => {
    const n = { approved: 0, new: 0, screened: 0 } as Record<Lane, number>;
    for (const m of rows) n[laneOf(m, o.screener)]++;
    return n;
  }, [rows, o.screener]);
  const splitCounts = useMemo(() => {
    const n = new Map<string, number>();
    if (!showSplits) return n;
    for (const m of rows)
      if (laneOf(m, o.screener) === 'approved' && !m.seen) {
        const id = splitOf(m, o.splits, o.labels);
        n.set(id, (n.get(id) ?? 0) + 1);
      }
    return n;
  }, [rows, o.screener, o.splits, o.labels, showSplits]);
  const senders = useMemo(() => {
    if (o.lane === 'approved') return [];
    const seen = new Map<string, { addr: string; name: string; n: number }>();
    for (const m of rows) {
      if (laneOf(m, o.screener) !== o.lane) continue;
      const a = senderOf(m);
      const got = seen.get(a);
      if (got) got.n++;
      else seen.set(a, { addr: a, name: m.from?.[0]?.name ?? '', n: 1 });
    }
    return [...seen.values()];
  }, [rows, o.screener, o.lane]);

  if (!screening && !showSplits) return null;
  const lanes: [Lane, string][] = [
    ['approved', t('laneInbox')],
    ['new', t('laneNew')],
    ['screened', t('laneScreened')],
  ];
  return (
    <div class="lanes">
      <div class="lane-bar">
        {screening && (
          <TabRow
            label={t('screener')}
            items={lanes.map(([id, name]) => ({ id, name, count: id === 'approved' ? 0 : counts[id] }))}
            current={o.lane}
            onPick={(id) => o.setLane(id as Lane)}
            kind="lane"
          />
        )}
        <button type="button" class="link lane-edit" onClick={onEdit}>
          {t('organiseEdit')}
        </button>
      </div>
      {showSplits && (
        <TabRow
          label={t('splits')}
          items={[{ id: '', name: t('splitRest'), count: splitCounts.get('') ?? 0 }].concat(
            o.splits.map((sp) => ({ id: sp.id, name: sp.name, count: splitCounts.get(sp.id) ?? 0 })),
          )}
          current={o.split}
          onPick={o.setSplit}
          kind="split"
        />
      )}
      {o.lane !== 'approved' && (
        <ul class="screen-senders" aria-label={t('laneSenders')}>
          {senders.length === 0 && <li class="muted">{t('laneEmpty')}</li>}
          {senders.map((x) => (
            <li key={x.addr} data-sender={x.addr}>
              <span class="who">
                {x.name && <b>{x.name}</b>} <span>{x.addr || t('noSender')}</span>{' '}
                <span class="muted">{t('laneMessages', { n: x.n })}</span>
              </span>
              {x.addr && (
                <span class="decide">
                  <button type="button" class="allow" onClick={() => o.decide(x.addr, true)} aria-label={t('allowSender', { who: x.addr })}>
                    {t('allow')}
                  </button>
                  {o.lane === 'new' && (
                    <button type="button" class="block" onClick={() => o.decide(x.addr, false)} aria-label={t('blockSender', { who: x.addr })}>
                      {t('block')}
                    </button>
                  )}
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// A row of tabs moved through with the arrow keys.
function TabRow({
  label,
  items,
  current,
  onPick,
  kind,
}: {
  label: string;
  items: { id: string; name: string; count: number }[];
  current: string;
  onPick(id: string): void;
  kind: string;
}) {
  return (
    <div
      class="tabs"
      role="tablist"
      aria-label={label}
      onKeyDown={(e) => {
        const at = items.findIndex((x) => x.id === current);
        const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: items.length - 1 }[e.key];
        if (to === undefined) return;
        e.preventDefault();
        const next = items[(to + items.length) % items.length];
        onPick(next.id);
        e.currentTarget.querySelector<HTMLElement>(`[data-${kind}="${CSS.escape(next.id)}"]`)?.focus();
      }}
    >
      {items.map((x) => (
        <button
          key={x.id}
          type="button"
          role="tab"
          {...{ [`data-${kind}`]: x.id }}
          aria-selected={x.id === current}
          aria-controls="message-list"
          tabIndex={x.id === current ? 0 : -1}
          onClick={() => onPick(x.id)}
        >
          {x.name}
          {x.count > 0 && <span class="count">{x.count}</span>}
        </button>
      ))}
    </div>
  );
}
