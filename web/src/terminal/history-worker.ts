// The history worker: one reply per request, no state kept between requests.

import './worker-globals.ts';
import { replayHistory, type HistoryRequest } from './history-replay.ts';

const scope = self as unknown as DedicatedWorkerGlobalScope;

scope.onmessage = (event: MessageEvent<HistoryRequest>) => {
  void replayHistory(event.data).then((reply) => scope.postMessage(reply));
};
