// Holds live output until the replay has caught up, and drops what the replay already covered.
// Offsets count bytes of UTF-8 from the start of the session's output stream.

import { utf8Length } from './utf8.ts';

export interface OutputChunk {
  data: string;
  offset: number;
}

export type ReceiveOutcome = 'queued' | 'covered' | 'write';

export function chunkEnd(chunk: OutputChunk): number {
  return chunk.offset + utf8Length(chunk.data);
}

export class MergeQueue {
  appliedUpTo = 0;
  attached = false;
  private queued: OutputChunk[] = [];

  constructor(private readonly onSkipped: (chunk: OutputChunk, appliedUpTo: number) => void = () => {}) {}

  restart(): void {
    this.appliedUpTo = 0;
    this.queued = [];
    this.attached = false;
  }

  get queuedCount(): number {
    return this.queued.length;
  }

  // A chunk that begins below what is applied is dropped whole, also when it reaches past it.
  covers(chunk: OutputChunk): boolean {
    return chunk.offset < this.appliedUpTo;
  }

  receive(chunk: OutputChunk): ReceiveOutcome {
    if (!this.attached) {
      this.queued.push(chunk);
      return 'queued';
    }
    if (this.covers(chunk)) {
      this.onSkipped(chunk, this.appliedUpTo);
      return 'covered';
    }
    this.appliedUpTo = Math.max(this.appliedUpTo, chunkEnd(chunk));
    return 'write';
  }

  openSnapshot(endOffset: number): void {
    this.appliedUpTo = Math.max(this.appliedUpTo, endOffset);
  }

  nextQueued(): OutputChunk | undefined {
    for (;;) {
      const chunk = this.queued.shift();
      if (!chunk) {
        this.queued = [];
        this.attached = true;
        return undefined;
      }
      if (this.covers(chunk)) {
        this.onSkipped(chunk, this.appliedUpTo);
        continue;
      }
      this.appliedUpTo = Math.max(this.appliedUpTo, chunkEnd(chunk));
      return chunk;
    }
  }
}
