// The mailbox's labels: their definitions (/api/labels), changing them, and
// putting one on or taking it off a message (/api/label).
import { useEffect, useState } from 'preact/hooks';
import { call, post } from '../api';

export interface Label {
  id: string;
  name: string;
  color: string;
}

export interface LabelActions {
  list: Label[];
  byId: Map<string, Label>;
  load(): Promise<void>;
  // Stores the whole list (new ones without an id get one from the server).
  save(list: Label[]): Promise<Label[]>;
  apply(folder: string, uid: number, labelId: string, add: boolean): Promise<void>;
}

// The colours offered for a new label, each readable with white text.
export const LABEL_COLORS = ['#1f6f43', '#2457a6', '#8a3ffc', '#a6184b', '#8a5300', '#0b6e75', '#5c5c5c'];

export function useLabels(): LabelActions {
  const [list, setList] = useState<Label[]>([]);
  const load = () =>
    call<{ labels: Label[] | null }>('/api/labels').then(
      (a) => setList(a.labels ?? []),
      () => {},
    );
  useEffect(() => {
    load();
  }, []);
  return {
    list,
    byId: new Map(list.map((l) => [l.id, l])),
    load,
    async save(next) {
      const a = await call<{ labels: Label[] | null }>('/api/labels', { method: 'PUT', body: { labels: next } });
      const saved = a.labels ?? [];
      setList(saved);
      return saved;
    },
    async apply(folder, uid, labelId, add) {
      await post('/api/label', { folder, uid, labelId, add });
    },
  };
}

// Text colour for a label chip: black or white, whichever stands out more
// against the chip's colour.
export function chipText(bg: string): '#000000' | '#ffffff' {
  const m = /^#([0-9a-f]{6})$/i.exec(bg.trim());
  if (!m) return '#ffffff';
  const n = parseInt(m[1], 16);
  const lin = (c: number) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  const L = 0.2126 * lin((n >> 16) & 255) + 0.7152 * lin((n >> 8) & 255) + 0.0722 * lin(n & 255);
  // Contrast with white is 1.05/(L+0.05); with black (L+0.05)/0.05.
  return 1.05 / (L + 0.05) >= (L + 0.05) / 0.05 ? '#ffffff' : '#000000';
}
