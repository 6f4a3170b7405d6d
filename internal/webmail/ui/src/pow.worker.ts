// Solves a sign-in challenge off the main thread, reporting progress.
import { solve, type Challenge } from './pow';

export type WorkerAnswer = { kind: 'progress'; fraction: number } | { kind: 'done'; number: number };

self.onmessage = (e: MessageEvent<Challenge>) => {
  const post = (m: WorkerAnswer) => (self as unknown as Worker).postMessage(m);
  let last = -1;
  const n = solve(e.data, (f) => {
    const pct = Math.floor(f * 100);
    if (pct !== last) {
      last = pct;
      post({ kind: 'progress', fraction: f });
    }
  });
  post({ kind: 'done', number: n });
};
