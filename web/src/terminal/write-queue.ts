// One queue per terminal for every byte of output and every grid change, applied in stream
// order: the next operation starts only once the previous write has been parsed, so grid changes
// and resets land between writes and never split a chunk.

import { changeGrid } from './grid-change.ts';
import { EscapeTracker } from './escape-tracker.ts';
import type { QueueTerminal } from './queue-terminal.ts';
import { ensureWriteBuffer } from './write-buffer-patch.ts';

type Operation =
  | { kind: 'write'; data: string; done: (() => void) | undefined }
  | { kind: 'grid'; cols: number; rows: number; done: ((changed: boolean) => void) | undefined }
  | { kind: 'reset' };

export class WriteQueue {
  private readonly operations: Operation[] = [];
  private inFlight = false;
  private pumping = false;
  private pendingGrid: { cols: number; rows: number } | null = null;
  private generation = 0;
  private readonly tracker = new EscapeTracker();

  constructor(private readonly terminal: QueueTerminal) {
    ensureWriteBuffer(terminal);
  }

  get openSequence(): boolean {
    return this.tracker.open;
  }

  get queuedOps(): number {
    return this.operations.length;
  }

  get idle(): boolean {
    return !this.inFlight && this.operations.length === 0;
  }

  // Queues a grid change; returns whether it differs from the last requested grid (or the
  // terminal's grid when none is pending).
  applyGrid(cols: number, rows: number, done?: (changed: boolean) => void): boolean {
    const reference = this.pendingGrid ?? { cols: this.terminal.cols, rows: this.terminal.rows };
    const differs = reference.cols !== cols || reference.rows !== rows;
    this.pendingGrid = { cols, rows };
    this.operations.push({ kind: 'grid', cols, rows, done });
    this.pump();
    return differs;
  }

  write(data: string, done?: () => void): void {
    this.tracker.feed(data);
    this.operations.push({ kind: 'write', data, done });
    this.pump();
  }

  // Drops everything queued and resets the terminal once the write being parsed (if any) is
  // done; that write's callback is not called.
  reset(): void {
    this.operations.length = 0;
    this.pendingGrid = null;
    this.tracker.reset();
    this.generation++;
    this.operations.push({ kind: 'reset' });
    this.pump();
  }

  private pump(): void {
    if (this.pumping) return;
    this.pumping = true;
    try {
      while (!this.inFlight) {
        const operation = this.operations.shift();
        if (!operation) {
          this.pendingGrid = null;
          break;
        }
        if (operation.kind === 'reset') {
          this.terminal.reset();
        } else if (operation.kind === 'grid') {
          this.runGrid(operation.cols, operation.rows, operation.done);
        } else {
          this.runWrite(operation.data, operation.done);
        }
      }
    } finally {
      this.pumping = false;
    }
  }

  private runGrid(cols: number, rows: number, done: ((changed: boolean) => void) | undefined): void {
    if (this.terminal.cols === cols && this.terminal.rows === rows) {
      done?.(false);
      return;
    }
    const before = { cols: this.terminal.cols, rows: this.terminal.rows };
    const placement = changeGrid(this.terminal, cols, rows);
    this.operations.unshift(
      ...placement.map((data): Operation => ({ kind: 'write', data, done: undefined })),
    );
    done?.(this.terminal.cols !== before.cols || this.terminal.rows !== before.rows);
  }

  private runWrite(data: string, done: (() => void) | undefined): void {
    this.inFlight = true;
    const generation = this.generation;
    this.terminal.write(data, () => {
      this.inFlight = false;
      if (generation === this.generation) done?.();
      this.pump();
    });
  }
}
