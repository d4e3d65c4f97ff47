// Runs one heavy replay in the history worker: start it, post the request, take its first answer
// and terminate it.

import type { HistoryReply, HistoryRequest } from './history-replay.ts';

export interface WorkerRun {
  reply: Promise<HistoryReply>;
  cancel(): void;
}

export type LaunchWorker = (request: HistoryRequest) => WorkerRun;

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export const launchHistoryWorker: LaunchWorker = (request) => {
  let finish: (reply: HistoryReply) => void = () => {};
  const reply = new Promise<HistoryReply>((resolve) => {
    finish = resolve;
  });
  if (typeof Worker === 'undefined') {
    finish({ ok: false, reason: 'no worker support' });
    return { reply, cancel: () => {} };
  }
  let worker: Worker | null = null;
  const end = (answer: HistoryReply): void => {
    worker?.terminate();
    worker = null;
    finish(answer);
  };
  try {
    worker = new Worker(new URL('./history-worker.ts', import.meta.url), {
      type: 'module',
      name: 'history-worker',
    });
    worker.onmessage = (event: MessageEvent<HistoryReply>) => end(event.data);
    worker.onerror = (event: ErrorEvent) => {
      event.preventDefault();
      end({ ok: false, reason: event.message || 'worker failed' });
    };
    worker.postMessage(request);
  } catch (error) {
    end({ ok: false, reason: errorText(error) });
  }
  return { reply, cancel: () => end({ ok: false, reason: 'cancelled' }) };
};
