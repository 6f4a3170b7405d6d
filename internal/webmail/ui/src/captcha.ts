// Fetches a sign-in challenge and solves it in a Web Worker.
import { call } from './api';
import { t } from './i18n';
import { encodeSolution, type Challenge } from './pow';
import type { WorkerAnswer } from './pow.worker';
import PowWorker from './pow.worker?worker&inline';

export interface Solving {
  // The captcha member of the sign-in, once found.
  result: Promise<string>;
  cancel(): void;
}

export function startCaptcha(onProgress: (fraction: number) => void): Solving {
  let worker: Worker | null = null;
  let cancelled = false;
  const result = (async () => {
    const ch = await call<Challenge>('/api/captcha', { quiet401: true });
    if (cancelled) throw new Error('cancelled');
    return await new Promise<string>((resolve, reject) => {
      worker = new PowWorker();
      worker.onmessage = (e: MessageEvent<WorkerAnswer>) => {
        if (e.data.kind === 'progress') {
          onProgress(e.data.fraction);
          return;
        }
        worker?.terminate();
        worker = null;
        if (e.data.number < 0) reject(new Error(t('requestFailed')));
        else {
          onProgress(1);
          resolve(encodeSolution(ch, e.data.number));
        }
      };
      worker.onerror = () => reject(new Error(t('requestFailed')));
      worker.postMessage(ch);
    });
  })();
  result.catch(() => {});
  return {
    result,
    cancel() {
      cancelled = true;
      worker?.terminate();
      worker = null;
    },
  };
}
