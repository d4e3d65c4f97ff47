// The part of a terminal (the page's widget or the worker's headless one) that the write queue,
// the mode tracker and the screen serialiser use.

export interface QueueCell {
  getChars(): string;
  getWidth(): number;
}

export interface QueueLine {
  readonly isWrapped: boolean;
  readonly length: number;
  getCell(x: number): QueueCell | undefined;
  translateToString(trimRight?: boolean): string;
}

export interface QueueBuffer {
  readonly type: 'normal' | 'alternate';
  readonly baseY: number;
  readonly viewportY: number;
  readonly cursorX: number;
  readonly cursorY: number;
  readonly length: number;
  getLine(y: number): QueueLine | undefined;
}

export interface QueueMarker {
  readonly line: number;
  dispose(): void;
}

export interface QueueDisposable {
  dispose(): void;
}

export interface QueueParser {
  registerCsiHandler(
    id: { prefix?: string; intermediates?: string; final: string },
    callback: (params: (number | number[])[]) => boolean | Promise<boolean>,
  ): QueueDisposable;
  registerEscHandler(
    id: { intermediates?: string; final: string },
    handler: () => boolean | Promise<boolean>,
  ): QueueDisposable;
}

export interface QueueTerminal {
  readonly cols: number;
  readonly rows: number;
  readonly buffer: { readonly active: QueueBuffer };
  readonly parser: QueueParser;
  write(data: string, callback?: () => void): void;
  resize(cols: number, rows: number): void;
  reset(): void;
  registerMarker(cursorYOffset?: number): QueueMarker | undefined;
}
