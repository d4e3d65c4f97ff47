// "[PLSync]" trace lines of the terminal road: to the page's console and, through the host
// bridge, to the host's debug log (which keeps them only while sync debug is on).

import type { HostPort } from './host-port.ts';

export type Trace = (text: string) => void;

// Test builds also keep every line on `window.__pelloraTest.traces`.
function keepForTests(text: string): void {
  if (!__PELLORA_TEST__) return;
  const scope = globalThis as { __pelloraTest?: { traces?: string[] } };
  scope.__pelloraTest ??= {};
  (scope.__pelloraTest.traces ??= []).push(text);
}

export function makeTrace(host: Pick<HostPort, 'logDebug'>): Trace {
  return (text) => {
    keepForTests(text);
    console.debug('[PLSync]', text);
    try {
      host.logDebug(`[PLSync] ${text}`);
    } catch {
      // Tracing never disturbs the view.
    }
  };
}
