// The terminal widget keeps written chunks in an internal buffer that it parses in time slices.
// The write queue needs two guarantees from it: a chunk is marked consumed before its callback
// runs, and a synchronous flush started from inside a callback never parses a chunk again. Some
// releases of the widget break both (their flush shifts chunks off the front while the slice
// still points at them); this module probes the widget's buffer once and, when it misbehaves,
// replaces its slice and flush routines with ones that keep the guarantees.

const WRITE_TIMEOUT_MS = 12;
const CONSUMED_THRESHOLD = 50;
const PATCHED = Symbol.for('pellora.writeBufferPatched');

type Action = (data: string | Uint8Array, promiseResult?: boolean) => void | Promise<boolean>;

// The widget's write buffer, by the fields it has kept across releases.
interface WriteBufferInternals {
  _writeBuffer: (string | Uint8Array)[];
  _callbacks: ((() => void) | undefined)[];
  _pendingData: number;
  _bufferOffset: number;
  _isSyncWriting: boolean;
  _action: Action;
  _onWriteParsed: { fire(): void };
  _innerWrite(lastTime?: number, promiseResult?: boolean): void;
  write(data: string | Uint8Array, callback?: () => void): void;
  writeSync?(data: string | Uint8Array, maxSubsequentCalls?: number): void;
  flushSync?(): void;
  handleUserInput?(): void;
  dispose?(): void;
}

type WriteBufferClass = new (action: Action) => WriteBufferInternals;

function innerWrite(this: WriteBufferInternals, lastTime = 0, promiseResult = true): void {
  const startTime = lastTime || performance.now();
  while (this._writeBuffer.length > this._bufferOffset) {
    const index = this._bufferOffset;
    const data = this._writeBuffer[index] as string | Uint8Array;
    const result = this._action(data, promiseResult);
    if (result) {
      const continuation = (settled: boolean): void => {
        if (performance.now() - startTime >= WRITE_TIMEOUT_MS) {
          setTimeout(() => this._innerWrite(0, settled));
        } else {
          this._innerWrite(startTime, settled);
        }
      };
      result
        .catch((error: unknown) => {
          queueMicrotask(() => {
            throw error;
          });
          return false;
        })
        .then(continuation);
      return;
    }
    const callback = this._callbacks[index];
    this._bufferOffset = index + 1;
    this._pendingData -= data.length;
    if (callback) callback();
    if (performance.now() - startTime >= WRITE_TIMEOUT_MS) break;
  }
  if (this._writeBuffer.length > this._bufferOffset) {
    if (this._bufferOffset > CONSUMED_THRESHOLD) {
      this._writeBuffer = this._writeBuffer.slice(this._bufferOffset);
      this._callbacks = this._callbacks.slice(this._bufferOffset);
      this._bufferOffset = 0;
    }
    setTimeout(() => this._innerWrite());
  } else {
    this._writeBuffer.length = 0;
    this._callbacks.length = 0;
    this._pendingData = 0;
    this._bufferOffset = 0;
  }
  this._onWriteParsed.fire();
}

function flush(this: WriteBufferInternals): void {
  if (this._isSyncWriting) return;
  this._isSyncWriting = true;
  let parsed = false;
  try {
    while (this._writeBuffer.length > this._bufferOffset) {
      const index = this._bufferOffset;
      const data = this._writeBuffer[index] as string | Uint8Array;
      void this._action(data);
      parsed = true;
      const callback = this._callbacks[index];
      this._bufferOffset = index + 1;
      this._pendingData -= data.length;
      if (callback) callback();
    }
    this._writeBuffer.length = 0;
    this._callbacks.length = 0;
    this._pendingData = 0;
    this._bufferOffset = 0;
  } finally {
    this._isSyncWriting = false;
  }
  if (parsed) this._onWriteParsed.fire();
}

function writeSync(this: WriteBufferInternals, data: string | Uint8Array): void {
  this._pendingData += data.length;
  this._writeBuffer.push(data);
  this._callbacks.push(undefined);
  flush.call(this);
}

// Runs a flush from inside a chunk's callback on a scratch buffer and reports whether that
// parsed the chunk a second time.
function flushReparses(BufferClass: WriteBufferClass): boolean {
  const parsed: string[] = [];
  const probe = new BufferClass((data) => {
    parsed.push(typeof data === 'string' ? data : 'bytes');
  });
  const runFlush = (): void => {
    if (typeof probe.flushSync === 'function') probe.flushSync();
    else probe.writeSync?.('b');
  };
  let flushed = false;
  try {
    probe.handleUserInput?.();
    probe.write('a', () => {
      if (flushed) return;
      flushed = true;
      runFlush();
    });
    if (!flushed) runFlush();
  } finally {
    probe.dispose?.();
  }
  return parsed.filter((chunk) => chunk === 'a').length > 1;
}

interface TerminalWithCore {
  _core?: { _writeBuffer?: WriteBufferInternals };
}

// Makes sure the terminal's write buffer keeps the guarantees above. Returns whether the buffer
// class had to be patched (now or by an earlier terminal of the same widget).
export function ensureWriteBuffer(terminal: unknown): boolean {
  const buffer = (terminal as TerminalWithCore)._core?._writeBuffer;
  if (!buffer) return false;
  const proto = Object.getPrototypeOf(buffer) as Record<PropertyKey, unknown>;
  if (PATCHED in proto) return proto[PATCHED] === true;
  const needed = flushReparses(proto.constructor as WriteBufferClass);
  if (needed) {
    proto._innerWrite = innerWrite;
    proto.writeSync = writeSync;
  }
  Object.defineProperty(proto, PATCHED, { value: needed });
  return needed;
}
