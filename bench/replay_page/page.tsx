// The replay benchmark's page: a terminal pane replaying a history from an in-page host, by step
// or by the history worker, against a bare xterm terminal that writes and resizes the same
// segments. Driven by bench/replay.mjs through `window.replayBench`.
import '@xterm/xterm/css/xterm.css';
import { Terminal } from '@xterm/xterm';
import { createRoot } from 'react-dom/client';
import type { AttachReply, HostPort } from '../../web/src/terminal/host-port.ts';
import type { Segment } from '../../web/src/terminal/replay-ops.ts';
import { SnapshotCache } from '../../web/src/terminal/snapshot-cache.ts';
import { TerminalView } from '../../web/src/terminal/terminal-view.tsx';
import { DEFAULT_SCHEMES } from '../../web/src/terminal/terminal-theme.ts';
import { SHARED_OPTIONS, installUnicode } from '../../web/src/terminal/terminal-setup.ts';
import { launchHistoryWorker, type LaunchWorker } from '../../web/src/terminal/worker-launch.ts';

const noop = () => {};

// Longest gap between timer ticks while `run` is pending: how long the page stalled.
async function withStallWatch<T>(run: () => Promise<T>): Promise<{ result: T; stallMs: number }> {
  let last = performance.now();
  let longest = 0;
  const timer = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }, 4);
  try {
    const result = await run();
    longest = Math.max(longest, performance.now() - last);
    return { result, stallMs: longest };
  } finally {
    clearInterval(timer);
  }
}

function hostFor(segments: Segment[]): HostPort {
  const reply: AttachReply = { segments, streamId: 'bench', startOffset: 0, endOffset: 1 };
  return {
    write: noop,
    resize: noop,
    attachSession: () => Promise.resolve(reply),
    detachSession: noop,
    releaseSessionViewport: noop,
    noteSessionViewed: () => Promise.resolve(null),
    copyText: () => Promise.resolve(null),
    readClipboard: () => Promise.resolve(''),
    wheelScrollLines: () => Promise.resolve(3),
    logDebug: noop,
    onData: () => noop,
    onGrid: () => noop,
    onTuiMode: () => noop,
  };
}

const refuse: LaunchWorker = () => ({ reply: Promise.resolve({ ok: false, reason: 'step replay asked for' }), cancel: noop });

let run = 0;

async function replayInPane(segments: Segment[], worker: boolean) {
  const element = document.getElementById('root')!;
  const root = createRoot(element);
  const id = `bench-${++run}`;
  const began = performance.now();
  const { stallMs } = await withStallWatch(
    () =>
      new Promise<void>((resolve) => {
        root.render(
          <TerminalView
            host={hostFor(segments)}
            sessionId={id}
            cwd={null}
            visible
            active
            claimOnActivate
            pathLinks={false}
            highContrast={false}
            scheme={DEFAULT_SCHEMES.dark}
            syncDebug={false}
            onReplayed={() => resolve()}
            seams={{ cache: new SnapshotCache(), launchWorker: worker ? launchHistoryWorker : refuse }}
          />,
        );
      }),
  );
  const ms = performance.now() - began;
  const renderer = element.querySelector('.xterm-screen canvas') ? 'webgl' : 'dom';
  root.unmount();
  return { ms, stallMs, renderer };
}

async function replayInReference(segments: Segment[]) {
  const holder = document.getElementById('reference')!;
  holder.innerHTML = '<div class="reference is-shown"><div></div></div>';
  const terminal = new Terminal({ ...SHARED_OPTIONS, fontSize: 14, lineHeight: 1, cols: 80, rows: 24 });
  terminal.open(holder.querySelector('.reference > div') as HTMLElement);
  installUnicode(terminal as never);
  const began = performance.now();
  const { stallMs } = await withStallWatch(async () => {
    for (const segment of segments) {
      if (segment.cols !== terminal.cols || segment.rows !== terminal.rows) terminal.resize(segment.cols, segment.rows);
      await new Promise<void>((resolve) => terminal.write(segment.data, resolve));
    }
  });
  const ms = performance.now() - began;
  terminal.dispose();
  holder.innerHTML = '';
  return { ms, stallMs };
}

(globalThis as { replayBench?: unknown }).replayBench = { replayInPane, replayInReference };
