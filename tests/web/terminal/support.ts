// Headless terminals set up like the page's and the worker's, for the terminal tests.
import headless from '@xterm/headless';
import { SHARED_OPTIONS, installUnicode } from '../../../web/src/terminal/terminal-setup.ts';
import type { QueueTerminal } from '../../../web/src/terminal/queue-terminal.ts';
import type { WriteQueue } from '../../../web/src/terminal/write-queue.ts';

export type Headless = InstanceType<typeof headless.Terminal>;

export function newTerminal(cols: number, rows: number): Headless {
  const terminal = new headless.Terminal({ ...SHARED_OPTIONS, cols, rows });
  installUnicode(terminal as never);
  return terminal;
}

export function asQueueTerminal(terminal: Headless): QueueTerminal {
  return terminal as unknown as QueueTerminal;
}

export function written(terminal: Headless, data: string): Promise<void> {
  return new Promise((resolve) => terminal.write(data, resolve));
}

export function drained(queue: WriteQueue): Promise<void> {
  return new Promise((resolve) => queue.write('', resolve));
}

// Visible rows of the active buffer, each prefixed "~" when it continues the row above.
export function screenRows(terminal: Headless): string[] {
  const buffer = terminal.buffer.active;
  const rows: string[] = [];
  for (let y = 0; y < terminal.rows; y++) {
    const line = buffer.getLine(buffer.baseY + y);
    rows.push(`${line?.isWrapped ? '~' : '|'}${line?.translateToString(true) ?? ''}`);
  }
  return rows;
}

// Every line of the buffer (scrollback and screen), joined across wraps.
export function bufferText(terminal: Headless): string {
  const buffer = terminal.buffer.active;
  let text = '';
  for (let y = 0; y < buffer.length; y++) {
    const line = buffer.getLine(y);
    if (!line) continue;
    text += (line.isWrapped || y === 0 ? '' : '\n') + line.translateToString(true);
  }
  return text;
}
