// An attachment on a headless terminal with a view played by the test.
import { SerializeAddon } from '@xterm/addon-serialize';
import { Attachment, type AttachTerminal, type AttachmentView } from '../../../web/src/terminal/attachment.ts';
import { ModeTracker } from '../../../web/src/terminal/mode-tracker.ts';
import { ReplayLock } from '../../../web/src/terminal/replay-lock.ts';
import type { Grid } from '../../../web/src/terminal/replay-ops.ts';
import { SnapshotCache } from '../../../web/src/terminal/snapshot-cache.ts';
import { makeTrace } from '../../../web/src/terminal/trace.ts';
import type { LaunchWorker } from '../../../web/src/terminal/worker-launch.ts';
import { WriteQueue } from '../../../web/src/terminal/write-queue.ts';
import { replayHistory } from '../../../web/src/terminal/history-replay.ts';
import type { FakeHost } from './fake-host.ts';
import { newTerminal, type Headless } from './support.ts';

export interface Mounted {
  attachment: Attachment;
  terminal: Headless;
  queue: WriteQueue;
  written: string[];
  announced: string[];
  done: Promise<void>;
  replayedCount(): number;
}

export const workerInProcess: LaunchWorker = (request) => ({
  reply: replayHistory(request),
  cancel: () => {},
});

export const workerRefusing = (reason: string): LaunchWorker => () => ({
  reply: Promise.resolve({ ok: false, reason }),
  cancel: () => {},
});

export function mount(
  host: FakeHost,
  sessionId: string,
  options: {
    cache: SnapshotCache;
    grid?: Grid;
    visible?: boolean;
    active?: boolean;
    lock?: ReplayLock;
    launchWorker?: LaunchWorker;
  },
): Mounted {
  const grid = options.grid ?? { cols: 40, rows: 10 };
  const terminal = newTerminal(grid.cols, grid.rows);
  const serializer = new SerializeAddon();
  terminal.loadAddon(serializer as never);
  const written: string[] = [];
  const write = terminal.write.bind(terminal);
  (terminal as unknown as { write: (d: string, cb?: () => void) => void }).write = (data, callback) => {
    if (data !== '') written.push(data);
    write(data, callback);
  };
  const target = Object.assign(terminal, { blur() {}, focus() {} }) as unknown as AttachTerminal;
  const queue = new WriteQueue(target);
  const modes = new ModeTracker(target);
  const announced: string[] = [];
  let replayed = 0;
  const visible = options.visible ?? true;
  const view: AttachmentView = {
    fittingGrid: () => grid,
    visible: () => visible,
    active: () => options.active ?? visible,
    claimOnActivate: () => true,
    recordViewport: () => {},
    announce: (claim, given) => {
      const g = given ?? grid;
      announced.push(`${g.cols}x${g.rows}${claim ? ' claim' : ''}`);
    },
    reannounce: (claim) => announced.push(`re${claim ? ' claim' : ''}`),
    fitFont: () => {},
    setLoading: () => {},
    replayed: () => void replayed++,
  };
  const attachment = new Attachment({
    sessionId,
    host,
    terminal: target,
    queue,
    modes,
    serializer,
    cache: options.cache,
    lock: options.lock ?? new ReplayLock(visible, null),
    launchWorker: options.launchWorker ?? workerRefusing('no worker in this test'),
    trace: makeTrace(host),
    view,
  });
  const done = attachment.start();
  return { attachment, terminal, queue, written, announced, done, replayedCount: () => replayed };
}
