// Small SVG charts of the insights screen. Each is a figure with a caption
// and, behind the picture, a table of the same numbers: screen readers read
// the table (the picture is hidden from them), and a button shows it on
// screen too. Colours come from the style sheet, so the dark themes apply.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import { barLengths, heatLevels, volumeColumns, type DayVol, type NameCount } from '../insights';

interface FigureProps {
  id: string;
  title: string;
  picture: ComponentChildren;
  head: string[];
  rows: (string | number)[][];
}

export function ChartFigure({ id, title, picture, head, rows }: FigureProps) {
  const [table, setTable] = useState(false);
  return (
    <figure class="chart" aria-labelledby={`${id}-title`} data-chart={id}>
      <figcaption>
        <h3 id={`${id}-title`}>{title}</h3>
        <button type="button" class="link" aria-expanded={table} aria-controls={`${id}-table`} onClick={() => setTable(!table)}>
          {table ? t('chartHideTable') : t('chartShowTable')}
        </button>
      </figcaption>
      <div aria-hidden="true">{picture}</div>
      <table id={`${id}-table`} class={table ? 'chart-table' : 'chart-table sr-only'} aria-labelledby={`${id}-title`}>
        <thead>
          <tr>
            {head.map((h) => (
              <th key={h} scope="col">
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={i}>
              {r.map((c, k) => (k === 0 ? <th key={k} scope="row">{c}</th> : <td key={k}>{c}</td>))}
            </tr>
          ))}
        </tbody>
      </table>
    </figure>
  );
}

const W = 560;
const H = 140;
const PAD = { left: 34, bottom: 18, top: 6 };

// Received and sent mail per day, stacked columns.
export function VolumePicture({ days, dayLabel }: { days: DayVol[]; dayLabel(d: number): string }) {
  const plotW = W - PAD.left;
  const plotH = H - PAD.bottom - PAD.top;
  const { top, cols } = volumeColumns(days, plotW, plotH);
  const ticks = top % 2 === 0 ? [0, top / 2, top] : [0, top];
  const every = Math.max(1, Math.ceil(days.length / 6));
  return (
    <svg class="chart-svg" viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" focusable="false">
      {ticks.map((v) => {
        const y = PAD.top + plotH - (v / top) * plotH;
        return (
          <g key={v}>
            <line class="chart-grid" x1={PAD.left} x2={W} y1={y} y2={y} />
            <text class="chart-axis" x={PAD.left - 4} y={y + 4} text-anchor="end">
              {v}
            </text>
          </g>
        );
      })}
      <g transform={`translate(${PAD.left},${PAD.top})`}>
        {cols.map((c, i) => (
          <g key={days[i].day}>
            {c.inH > 0 && <rect class="bar-in" x={c.x} y={c.inY} width={c.w} height={c.inH} />}
            {c.outH > 0 && <rect class="bar-out" x={c.x} y={c.outY} width={c.w} height={c.outH} />}
          </g>
        ))}
      </g>
      {days.map((d, i) =>
        i % every === 0 ? (
          <text key={d.day} class="chart-axis" x={PAD.left + cols[i].x + cols[i].w / 2} y={H - 4} text-anchor="middle">
            {dayLabel(d.day)}
          </text>
        ) : null,
      )}
    </svg>
  );
}

// Names and counts as horizontal bars, the largest first.
export function BarsPicture({ items }: { items: NameCount[] }) {
  const rowH = 22;
  const labelW = 190;
  const barW = W - labelW - 40;
  const lengths = barLengths(items, barW);
  return (
    <svg class="chart-svg" viewBox={`0 0 ${W} ${Math.max(1, items.length) * rowH}`} focusable="false">
      {items.map((x, i) => (
        <g key={x.label + i} transform={`translate(0,${i * rowH})`}>
          <text class="chart-label" x={labelW - 6} y={15} text-anchor="end">
            {x.label.length > 28 ? `${x.label.slice(0, 27)}…` : x.label}
          </text>
          <rect class="bar-in" x={labelW} y={4} width={Math.max(1, lengths[i])} height={rowH - 8} />
          <text class="chart-label" x={labelW + lengths[i] + 6} y={15}>
            {x.count}
          </text>
        </g>
      ))}
    </svg>
  );
}

// Arriving mail by weekday (rows, Sunday first) and hour (columns).
export function HeatPicture({ grid, weekdays }: { grid: number[][]; weekdays: string[] }) {
  const levels = heatLevels(grid);
  const left = 40;
  const cell = (W - left) / 24;
  const rowH = 16;
  return (
    <svg class="chart-svg" viewBox={`0 0 ${W} ${7 * rowH + 16}`} focusable="false">
      {levels.map((row, d) => (
        <g key={d}>
          <text class="chart-axis" x={left - 6} y={d * rowH + 12} text-anchor="end">
            {weekdays[d]}
          </text>
          {row.map((lv, h) => (
            <rect key={h} class={`heat heat-${lv}`} x={left + h * cell + 1} y={d * rowH + 1} width={cell - 2} height={rowH - 2} />
          ))}
        </g>
      ))}
      {[0, 6, 12, 18].map((h) => (
        <text key={h} class="chart-axis" x={left + h * cell} y={7 * rowH + 12}>
          {h}
        </text>
      ))}
    </svg>
  );
}

// Counts per month as columns.
export function MonthsPicture({ months }: { months: { label: string; count: number }[] }) {
  const plotH = H - PAD.bottom - PAD.top;
  const { top, cols } = volumeColumns(
    months.map((m, i) => ({ day: i, in: m.count, out: 0 })),
    W - PAD.left,
    plotH,
  );
  return (
    <svg class="chart-svg" viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" focusable="false">
      <line class="chart-grid" x1={PAD.left} x2={W} y1={PAD.top + plotH} y2={PAD.top + plotH} />
      <text class="chart-axis" x={PAD.left - 4} y={PAD.top + 8} text-anchor="end">
        {top}
      </text>
      <g transform={`translate(${PAD.left},${PAD.top})`}>
        {cols.map((c, i) => (c.inH > 0 ? <rect key={i} class="bar-out" x={c.x} y={c.inY} width={c.w} height={c.inH} /> : null))}
      </g>
      {months.map((m, i) => (
        <text key={i} class="chart-axis" x={PAD.left + cols[i].x + cols[i].w / 2} y={H - 4} text-anchor="middle">
          {m.label}
        </text>
      ))}
    </svg>
  );
}
