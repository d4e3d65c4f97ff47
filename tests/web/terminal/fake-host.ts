// A host bridge played by the test: records every call and delivers events on cue.
import type { AttachReply, HostPort, StreamPosition } from '../../../web/src/terminal/host-port.ts';

type Listener<A extends unknown[]> = (...args: A) => void;

export interface AttachCall {
  sessionId: string;
  cols: number;
  rows: number;
  claim: boolean;
  from: StreamPosition | null;
  resolve(reply: AttachReply): void;
  reject(error: unknown): void;
}

export class FakeHost implements HostPort {
  readonly calls: string[] = [];
  readonly attaches: AttachCall[] = [];
  readonly logs: string[] = [];
  readonly writes: { sessionId: string; data: string; paste: boolean | undefined }[] = [];
  private readonly data = new Set<Listener<[string, string, number]>>();
  private readonly grid = new Set<Listener<[string, number, number, number]>>();
  private readonly mode = new Set<Listener<[string, string, number]>>();
  private attachWaiters: (() => void)[] = [];

  write(sessionId: string, data: string, _cols?: number, _rows?: number, paste?: boolean): void {
    this.writes.push({ sessionId, data, paste });
  }
  resize(sessionId: string, cols: number, rows: number, claim = false): void {
    this.calls.push(`resize ${sessionId} ${cols}x${rows}${claim ? ' claim' : ''}`);
  }
  attachSession(sessionId: string, cols: number, rows: number, claim = false, from?: StreamPosition | null): Promise<AttachReply> {
    this.calls.push(`attach ${sessionId}`);
    return new Promise((resolve, reject) => {
      this.attaches.push({ sessionId, cols, rows, claim, from: from ?? null, resolve, reject });
      const waiters = this.attachWaiters;
      this.attachWaiters = [];
      for (const wake of waiters) wake();
    });
  }
  detachSession(sessionId: string): void {
    this.calls.push(`detach ${sessionId}`);
  }
  releaseSessionViewport(sessionId: string): void {
    this.calls.push(`release ${sessionId}`);
  }
  noteSessionViewed(): Promise<unknown> {
    return Promise.resolve(null);
  }
  copyText(): Promise<unknown> {
    return Promise.resolve(null);
  }
  readClipboard(): Promise<string> {
    return Promise.resolve('');
  }
  wheelScrollLines(): Promise<number> {
    return Promise.resolve(3);
  }
  logDebug(message: string): void {
    this.logs.push(message);
  }
  onData(callback: Listener<[string, string, number]>) {
    this.data.add(callback);
    return () => void this.data.delete(callback);
  }
  onGrid(callback: Listener<[string, number, number, number]>) {
    this.grid.add(callback);
    return () => void this.grid.delete(callback);
  }
  onTuiMode(callback: Listener<[string, string, number]>) {
    this.mode.add(callback);
    return () => void this.mode.delete(callback);
  }

  emitData(sessionId: string, data: string, offset: number): void {
    for (const listener of [...this.data]) listener(sessionId, data, offset);
  }
  emitGrid(sessionId: string, cols: number, rows: number, offset = 0): void {
    for (const listener of [...this.grid]) listener(sessionId, cols, rows, offset);
  }
  get listeners(): number {
    return this.data.size + this.grid.size + this.mode.size;
  }

  // Resolves with the n-th attach call (counting from 0) once it has been made.
  async attachCall(index = 0): Promise<AttachCall> {
    while (this.attaches.length <= index) await new Promise<void>((resolve) => this.attachWaiters.push(resolve));
    return this.attaches[index]!;
  }

  traces(prefix = ''): string[] {
    return this.logs.filter((line) => line.startsWith(`[PLSync] ${prefix}`)).map((line) => line.slice(9));
  }
}
