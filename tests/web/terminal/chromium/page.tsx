// A test-only page: terminal panes mounted against a host played in the page, driven by
// slots_in_chromium.mjs through `window.panesTest`.
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import type { AttachReply, HostPort, StreamPosition } from '../../../../web/src/terminal/host-port.ts';
import { TerminalView } from '../../../../web/src/terminal/terminal-view.tsx';
import { DEFAULT_SCHEMES } from '../../../../web/src/terminal/terminal-theme.ts';
import { launchHistoryWorker } from '../../../../web/src/terminal/worker-launch.ts';
import type { HistoryRequest } from '../../../../web/src/terminal/history-replay.ts';

type Callback = (...args: never[]) => void;

const pending = new Map<string, (reply: AttachReply) => void>();
const events: string[] = [];
const listeners = { data: new Set<Callback>(), grid: new Set<Callback>(), mode: new Set<Callback>() };
const subscribe = (set: Set<Callback>) => (callback: Callback) => {
  set.add(callback);
  return () => void set.delete(callback);
};

const host: HostPort = {
  write: (sessionId, data) => void events.push(`write ${sessionId} ${JSON.stringify(data)}`),
  resize: (sessionId, cols, rows, claim) => void events.push(`resize ${sessionId} ${cols}x${rows}${claim ? ' claim' : ''}`),
  attachSession: (sessionId: string, _c: number, _r: number, _claim?: boolean, _from?: StreamPosition | null) => {
    events.push(`attach ${sessionId}`);
    return new Promise((resolve) => pending.set(sessionId, resolve));
  },
  detachSession: (sessionId) => void events.push(`detach ${sessionId}`),
  releaseSessionViewport: (sessionId) => void events.push(`release ${sessionId}`),
  noteSessionViewed: () => Promise.resolve(null),
  copyText: () => Promise.resolve(null),
  readClipboard: () => Promise.resolve(''),
  wheelScrollLines: () => Promise.resolve(3),
  logDebug: (message) => void events.push(message),
  onData: subscribe(listeners.data) as HostPort['onData'],
  onGrid: subscribe(listeners.grid) as HostPort['onGrid'],
  onTuiMode: subscribe(listeners.mode) as HostPort['onTuiMode'],
};

const shown = new Map<string, boolean>();
const rootElement = document.getElementById('root')!;
const root = createRoot(rootElement);

function render(): void {
  flushSync(() =>
    root.render(
      <>
        {[...shown].map(([id, visible]) => (
          <TerminalView
            key={id}
            host={host}
            sessionId={id}
            cwd={null}
            visible={visible}
            active={visible}
            claimOnActivate
            pathLinks={false}
            highContrast={false}
            scheme={DEFAULT_SCHEMES.dark}
            syncDebug={false}
          />
        ))}
      </>,
    ),
  );
}

const api = {
  events: () => [...events],
  attached: () => events.filter((e) => e.startsWith('attach ')).map((e) => e.slice(7)),
  mount(id: string, visible: boolean) {
    shown.set(id, visible);
    render();
  },
  show(id: string) {
    for (const key of shown.keys()) shown.set(key, key === id);
    render();
  },
  unmount(id: string) {
    shown.delete(id);
    render();
  },
  reply(id: string, text: string) {
    const resolve = pending.get(id);
    pending.delete(id);
    resolve?.({ segments: [{ cols: 80, rows: 24, data: text }], streamId: `stream-${id}`, startOffset: 0, endOffset: text.length });
  },
  paneText(id: string): string {
    const panes = (globalThis as { __pelloraTest?: { panes?: Record<string, { text(): string; loading(): boolean }> } }).__pelloraTest?.panes;
    const pane = panes?.[id];
    return pane && !pane.loading() ? pane.text() : '';
  },
  worker: (request: HistoryRequest) => launchHistoryWorker(request).reply,
  emitGrid(id: string, cols: number, rows: number) {
    for (const listener of listeners.grid) (listener as (s: string, c: number, r: number, o: number) => void)(id, cols, rows, 0);
  },
  emitData(id: string, data: string, offset: number) {
    for (const listener of listeners.data) (listener as (s: string, d: string, o: number) => void)(id, data, offset);
  },
  // The pane's font size, terminal grid, and whether the drawn screen fits inside the pane.
  geometry(id: string) {
    const panes = (globalThis as { __pelloraTest?: { panes?: Record<string, { fontSize(): number; grid(): { cols: number; rows: number } }> } }).__pelloraTest?.panes;
    const pane = document.querySelector<HTMLElement>(`.terminal-pane[data-session-id="${id}"]`);
    const screen = pane?.querySelector<HTMLElement>('.xterm-screen');
    if (!pane || !screen || !panes?.[id]) return null;
    const box = pane.getBoundingClientRect();
    const drawn = screen.getBoundingClientRect();
    return {
      fontSize: panes[id].fontSize(),
      grid: panes[id].grid(),
      fits: drawn.width <= box.width - 8 + 0.5 && drawn.height <= box.height - 8 + 0.5,
      box: { width: box.width - 8, height: box.height - 8 },
      drawn: { width: drawn.width, height: drawn.height },
    };
  },
};

(globalThis as { panesTest?: typeof api }).panesTest = api;
