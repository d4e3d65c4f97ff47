// The part of the host bridge (`window.pellora`) that a terminal view uses, named as the bridge
// names it; the bridge object satisfies it as it stands.

import type { Segment } from './replay-ops.ts';

export interface AttachReply {
  segments: Segment[];
  streamId: string;
  startOffset: number;
  endOffset: number;
}

export interface StreamPosition {
  offset: number;
  streamId: string;
}

export type Unsubscribe = () => void;

export interface HostPort {
  write(sessionId: string, data: string, cols?: number, rows?: number, paste?: boolean): void;
  resize(sessionId: string, cols: number, rows: number, claim?: boolean): void;
  attachSession(
    sessionId: string,
    cols: number,
    rows: number,
    claim?: boolean,
    from?: StreamPosition | null,
  ): Promise<AttachReply>;
  detachSession(sessionId: string): void;
  releaseSessionViewport(sessionId: string): void;
  noteSessionViewed(sessionId: string): Promise<unknown>;
  copyText(text: string): Promise<unknown>;
  readClipboard(): Promise<string>;
  wheelScrollLines(): Promise<number>;
  logDebug(message: string): void;
  onData(callback: (sessionId: string, data: string, offset: number) => void): Unsubscribe;
  onGrid(callback: (sessionId: string, cols: number, rows: number, offset: number) => void): Unsubscribe;
  onTuiMode(callback: (sessionId: string, mode: string, offset: number) => void): Unsubscribe;
}
