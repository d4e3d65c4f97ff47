// Attach, replay and live data of one view: ask the host for the session's history (only what
// the view missed when a snapshot of its screen is cached), replay it step by step or in the
// history worker, then continue with live output without losing, repeating or reordering a byte.

import type { HistoryRequest } from './history-replay.ts';
import type { AttachReply, HostPort, StreamPosition } from './host-port.ts';
import { MergeQueue, type OutputChunk } from './merge-queue.ts';
import type { ModeTracker } from './mode-tracker.ts';
import type { QueueTerminal } from './queue-terminal.ts';
import { frontIdle, type ReplayLock } from './replay-lock.ts';
import { buildOperations, segmentChars, type Grid } from './replay-ops.ts';
import { alternateWiderThanGrid, serializeScreen, type Serializer } from './screen-serialize.ts';
import type { Snapshot, SnapshotCache } from './snapshot-cache.ts';
import type { Trace } from './trace.ts';
import { utf8Length } from './utf8.ts';
import type { LaunchWorker, WorkerRun } from './worker-launch.ts';
import type { WriteQueue } from './write-queue.ts';

// resizes x characters at or above this go to the history worker.
export const HEAVY_REPLAY = 8 * 1024 * 1024;
// Largest piece of a worker's screen written at once, in UTF-16 units.
export const WORKER_WRITE_UNITS = 64 * 1024;
const NUDGE_MS = 300;

export function failureMessage(error: string): string {
  return `\r\n\x1b[31mCould not attach terminal: ${error}\x1b[0m\r\n`;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

// Pieces of at most `units` UTF-16 units that never split a surrogate pair.
export function splitUnits(data: string, units: number): string[] {
  if (data === '') return [''];
  const pieces: string[] = [];
  let at = 0;
  while (at < data.length) {
    let end = Math.min(at + units, data.length);
    const last = data.charCodeAt(end - 1);
    if (end < data.length && last >= 0xd800 && last <= 0xdbff && end - 1 > at) end--;
    pieces.push(data.slice(at, end));
    at = end;
  }
  return pieces;
}

// Panes mounted per session id, across the page: the last one to go detaches.
const mountedPanes = new Map<string, number>();

export function mountedPaneCount(sessionId: string): number {
  return mountedPanes.get(sessionId) ?? 0;
}

export type AttachTerminal = QueueTerminal & { blur(): void; focus(): void };

// What the view around the attachment does for it.
export interface AttachmentView {
  fittingGrid(): Grid | null;
  visible(): boolean;
  active(): boolean;
  claimOnActivate(): boolean;
  // Records the grid the view stands for before the attach call.
  recordViewport(grid: Grid): void;
  // Announces the viewport (optionally a given grid), claiming when asked.
  announce(claim: boolean, grid?: Grid): void;
  // Re-announces after attachment (claiming when active with claimOnActivate).
  reannounce(claim: boolean): void;
  fitFont(): Promise<void> | void;
  setLoading(loading: boolean): void;
  replayed(): void;
}

export interface AttachmentParts {
  sessionId: string;
  host: HostPort;
  terminal: AttachTerminal;
  queue: WriteQueue;
  modes: ModeTracker;
  serializer: Serializer;
  cache: SnapshotCache;
  lock: ReplayLock;
  launchWorker: LaunchWorker;
  trace: Trace;
  view: AttachmentView;
  now?: () => number;
  yieldStep?: () => Promise<void>;
}

type Phase = 'waiting' | 'attaching' | 'replaying' | 'draining' | 'attached' | 'failed' | 'unmounted';

const zeroDelay = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

export class Attachment {
  readonly merge: MergeQueue;
  phase: Phase = 'waiting';
  private streamId = '';
  private restored: Snapshot | null = null;
  private replyArrived = false;
  // The attach reply continues the restored snapshot (asked for and given from its offset).
  private delta = false;
  private attachSettled = false;
  private attachSent = false;
  private lastHostGrid: Grid | null = null;
  private workerRun: WorkerRun | null = null;
  private finished = false;
  private nudge: { reduced: Grid; full: Grid; sawReduced: boolean; timer: ReturnType<typeof setTimeout> | null } | null = null;
  private readonly subscriptions: (() => void)[] = [];
  private readonly now: () => number;
  private readonly yieldStep: () => Promise<void>;

  constructor(private readonly parts: AttachmentParts) {
    this.now = parts.now ?? (() => performance.now());
    this.yieldStep = parts.yieldStep ?? zeroDelay;
    const id = parts.sessionId;
    mountedPanes.set(id, mountedPaneCount(id) + 1);
    this.merge = new MergeQueue((chunk, upTo) =>
      parts.trace(`out session=${id} off=${chunk.offset} len=${utf8Length(chunk.data)} skipped(covered upTo=${upTo})`),
    );
    const { host } = parts;
    this.subscriptions.push(
      host.onData((sessionId, data, offset) => {
        if (sessionId === id) this.live({ data, offset });
      }),
      host.onGrid((sessionId, cols, rows) => {
        if (sessionId === id) this.hostGrid({ cols, rows });
      }),
      host.onTuiMode((sessionId, mode, offset) => {
        if (sessionId === id) parts.trace(`mode session=${id} mode=${mode} off=${offset}`);
      }),
    );
  }

  get mounted(): boolean {
    return this.phase !== 'unmounted';
  }

  get attached(): boolean {
    return this.phase === 'attached';
  }

  get appliedUpTo(): number {
    return this.merge.appliedUpTo;
  }

  // Runs the whole attachment; resolves when it has finished (or the view went away).
  async start(): Promise<void> {
    const { lock, trace, sessionId: id } = this.parts;
    const asked = this.now();
    await lock.ready;
    if (!this.mounted) return;
    const waited = Math.round(this.now() - asked);
    if (waited > 0) trace(`replay slot session=${id} ${lock.front ? 'front' : 'turn'} after ${waited}ms`);
    try {
      const reply = await this.attach();
      if (!reply) return;
      await this.replay(reply);
      if (!this.mounted) return;
      await this.drain();
      if (!this.mounted) return;
      this.finishAttachment();
    } catch (error) {
      if (!this.mounted) return;
      trace(`attach session=${id} failed: ${errorText(error)}`);
      this.phase = 'failed';
      this.finishAttachment();
      this.parts.queue.write(failureMessage(errorText(error)));
    }
  }

  private async attach(): Promise<AttachReply | null> {
    const { terminal, queue, cache, trace, host, view, sessionId: id } = this.parts;
    this.phase = 'attaching';
    const fitted = view.fittingGrid();
    const grid = fitted ?? { cols: terminal.cols, rows: terminal.rows };
    view.recordViewport(grid);
    this.merge.restart();
    const snapshot = cache.take(id);
    let from: StreamPosition | null = null;
    if (snapshot) {
      queue.applyGrid(snapshot.cols, snapshot.rows);
      queue.write(snapshot.data);
      this.restored = snapshot;
      trace(`restore session=${id} grid=${snapshot.cols}x${snapshot.rows} chars=${snapshot.data.length} upTo=${snapshot.endOffset}`);
      if (snapshot.endOffset > 0 && snapshot.streamId !== '') {
        from = { offset: snapshot.endOffset, streamId: snapshot.streamId };
      }
    }
    terminal.blur();
    view.setLoading(true);
    trace(
      `attach send session=${id} viewport=${grid.cols}x${grid.rows}` +
        (fitted ? '' : ' (unmeasured - claiming deferred to finishAttachment)'),
    );
    const claim = fitted !== null && view.visible() && view.active();
    this.attachSent = true;
    let reply: AttachReply;
    try {
      reply = await host.attachSession(id, grid.cols, grid.rows, claim, from);
    } finally {
      this.attachSettled = true;
      if (!this.mounted && mountedPaneCount(id) === 0) host.detachSession(id);
    }
    if (!this.mounted) return null;
    this.replyArrived = true;
    const delta =
      from !== null && from.offset > 0 && reply.startOffset === from.offset && reply.streamId === from.streamId;
    this.delta = delta;
    const kind = delta ? `delta from=${reply.startOffset}` : from ? `full (asked from=${from.offset})` : 'full';
    const segs = reply.segments.map((s) => `${s.cols}x${s.rows}+${s.data.length}`).join(' ');
    trace(`buffer session=${id} ${kind} end=${reply.endOffset} segs=${segs} queued=${this.merge.queuedCount}`);
    this.streamId = reply.streamId;
    this.merge.openSnapshot(reply.endOffset);
    return reply;
  }

  private async replay(reply: AttachReply): Promise<void> {
    const { terminal, queue, trace, sessionId: id } = this.parts;
    this.phase = 'replaying';
    const delta = this.delta;
    const seeded = delta && this.restored !== null;
    const terminalGrid = { cols: terminal.cols, rows: terminal.rows };
    const origin = seeded && this.restored ? { cols: this.restored.cols, rows: this.restored.rows } : terminalGrid;
    const planned = buildOperations(reply.segments, origin);
    const resizes = planned.filter((op) => op.kind === 'resize').length;
    const heavy = resizes >= 1 && resizes * segmentChars(reply.segments) >= HEAVY_REPLAY;
    if (heavy) {
      const restored = this.restored;
      const request: HistoryRequest = {
        seed: seeded && restored ? { data: restored.data, cols: restored.cols, rows: restored.rows } : null,
        start: terminalGrid,
        segments: reply.segments,
      };
      const began = this.now();
      this.workerRun = this.parts.launchWorker(request);
      const answer = await this.workerRun.reply;
      this.workerRun = null;
      if (!this.mounted) return;
      if (answer.ok) {
        trace(`replay worker session=${id} ${answer.cols}x${answer.rows} chars=${answer.data.length} in ${Math.round(this.now() - began)}ms`);
        queue.reset();
        queue.applyGrid(answer.cols, answer.rows);
        const pieces = splitUnits(answer.data, WORKER_WRITE_UNITS);
        const last = pieces.pop() ?? '';
        for (const piece of pieces) queue.write(piece);
        await new Promise<void>((resolve) => queue.write(last, resolve));
        return;
      }
      trace(`replay worker session=${id} not used: ${answer.reason}`);
    }
    if (!delta) queue.reset();
    const start = delta ? { cols: 0, rows: 0 } : { cols: terminal.cols, rows: terminal.rows };
    for (const operation of buildOperations(reply.segments, start)) {
      await this.yieldStep();
      if (!this.parts.lock.front) await frontIdle();
      if (!this.mounted) return;
      if (operation.kind === 'resize') {
        await new Promise<boolean>((resolve) => queue.applyGrid(operation.cols, operation.rows, resolve));
        await this.parts.view.fitFont();
      } else {
        await new Promise<void>((resolve) => queue.write(operation.data, resolve));
      }
      if (!this.mounted) return;
    }
  }

  private async drain(): Promise<void> {
    const { queue, trace, view, sessionId: id } = this.parts;
    this.phase = 'draining';
    if (this.lastHostGrid) {
      const { cols, rows } = this.lastHostGrid;
      await new Promise<boolean>((resolve) => queue.applyGrid(cols, rows, resolve));
      await view.fitFont();
    }
    for (let chunk = this.merge.nextQueued(); chunk; chunk = this.merge.nextQueued()) {
      if (!this.mounted) return;
      trace(`pend session=${id} off=${chunk.offset} len=${utf8Length(chunk.data)} upTo=${this.merge.appliedUpTo}`);
      await new Promise<void>((resolve) => queue.write(chunk.data, resolve));
    }
  }

  private finishAttachment(): void {
    if (this.finished) return;
    this.finished = true;
    const { lock, view, terminal, queue, trace, sessionId: id } = this.parts;
    if (this.phase !== 'failed') this.phase = 'attached';
    lock.release();
    view.replayed();
    if (view.active()) terminal.focus();
    view.setLoading(false);
    if (this.phase === 'failed') return;
    if (this.lastHostGrid) queue.applyGrid(this.lastHostGrid.cols, this.lastHostGrid.rows, (changed) => {
      if (changed) void view.fitFont();
    });
    const claiming = view.active() && view.claimOnActivate();
    view.reannounce(claiming);
    const restored = this.restored;
    if (
      restored &&
      claiming &&
      restored.cols === terminal.cols &&
      restored.rows === terminal.rows &&
      terminal.rows >= 2
    ) {
      const full = { cols: terminal.cols, rows: terminal.rows };
      const reduced = { cols: full.cols, rows: full.rows - 1 };
      trace(`repaint session=${id} ${full.cols}x${full.rows} -> ${reduced.cols}x${reduced.rows} -> ${full.cols}x${full.rows}`);
      this.nudge = { reduced, full, sawReduced: false, timer: null };
      view.announce(true, reduced);
      this.nudge.timer = setTimeout(() => this.endNudge(true), NUDGE_MS);
    }
  }

  private endNudge(announceFull: boolean): void {
    const nudge = this.nudge;
    if (!nudge) return;
    this.nudge = null;
    if (nudge.timer) clearTimeout(nudge.timer);
    if (announceFull && this.mounted) this.parts.view.announce(true, nudge.full);
  }

  private live(chunk: OutputChunk): void {
    const { queue, trace, sessionId: id } = this.parts;
    if (this.phase === 'failed' || !this.mounted) return;
    const before = this.merge.appliedUpTo;
    const outcome = this.merge.receive(chunk);
    if (outcome !== 'write') return;
    trace(`out session=${id} off=${chunk.offset} len=${utf8Length(chunk.data)} upTo=${before}`);
    queue.write(chunk.data);
    if (this.nudge?.sawReduced) this.endNudge(true);
  }

  private hostGrid(grid: Grid): void {
    const { queue, trace, view, sessionId: id } = this.parts;
    trace(`grid session=${id} cols=${grid.cols} rows=${grid.rows}`);
    this.lastHostGrid = grid;
    const nudge = this.nudge;
    if (nudge) {
      if (nudge.sawReduced) this.endNudge(false);
      else if (grid.cols === nudge.reduced.cols && grid.rows === nudge.reduced.rows) nudge.sawReduced = true;
    }
    if (this.phase !== 'attached') return;
    queue.applyGrid(grid.cols, grid.rows, (changed) => {
      if (changed) void view.fitFont();
    });
  }

  // The last grid the host reported for the session, if any.
  get hostGridSeen(): Grid | null {
    return this.lastHostGrid;
  }

  get attachCallSettled(): boolean {
    return this.attachSettled;
  }

  // Stops everything, keeps a snapshot of the screen when it can, and detaches the session when
  // no other pane of it is mounted and the attach call has settled.
  unmount(): void {
    if (!this.mounted) return;
    const { sessionId: id, host, lock } = this.parts;
    this.keepSnapshot();
    this.phase = 'unmounted';
    for (const unsubscribe of this.subscriptions) unsubscribe();
    this.subscriptions.length = 0;
    this.workerRun?.cancel();
    this.endNudge(false);
    lock.release();
    const left = Math.max(0, mountedPaneCount(id) - 1);
    if (left === 0) mountedPanes.delete(id);
    else mountedPanes.set(id, left);
    if (this.attachSent && this.attachSettled && left === 0) host.detachSession(id);
  }

  private keepSnapshot(): void {
    const { sessionId: id, cache, trace, queue, terminal, serializer, modes } = this.parts;
    if (this.restored && !this.replyArrived) {
      cache.put(id, this.restored);
      trace(`snapshot session=${id} kept (restored, never attached)`);
      return;
    }
    if (this.phase !== 'attached') {
      trace(`snapshot session=${id} skipped (not attached)`);
      return;
    }
    if (!queue.idle) {
      trace(`snapshot session=${id} skipped (writes pending)`);
      return;
    }
    let reason = '';
    if (this.streamId === '') reason = 'no stream id from the host';
    else if (queue.openSequence) reason = 'inside an escape sequence';
    else if (alternateWiderThanGrid(terminal)) reason = 'alternate screen wider than its grid';
    if (reason) {
      trace(`snapshot session=${id} skipped (${reason})`);
      return;
    }
    try {
      const data = serializeScreen(terminal, serializer, modes);
      const upTo = this.merge.appliedUpTo;
      const kept = cache.put(id, { data, cols: terminal.cols, rows: terminal.rows, endOffset: upTo, streamId: this.streamId });
      trace(
        kept
          ? `snapshot session=${id} saved grid=${terminal.cols}x${terminal.rows} chars=${data.length} upTo=${upTo}`
          : `snapshot session=${id} skipped (too large)`,
      );
    } catch (error) {
      cache.forget(id);
      trace(`snapshot session=${id} failed: ${errorText(error)}`);
    }
  }
}
