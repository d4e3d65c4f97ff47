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

// The visible screen cell by cell (text, width, colours and attributes) and the cursor.
export function screenCells(terminal: Headless): { cursor: [number, number]; rows: string[][] } {
  const buffer = terminal.buffer.active;
  const rows: string[][] = [];
  for (let y = 0; y < terminal.rows; y++) {
    const line = buffer.getLine(buffer.baseY + y);
    const cells: string[] = [];
    for (let x = 0; x < terminal.cols; x++) {
      const cell = line?.getCell(x);
      if (!cell) {
        cells.push('-');
        continue;
      }
      const flags = [cell.isBold(), cell.isItalic(), cell.isDim(), cell.isUnderline(), cell.isInverse()]
        .map((on) => (on ? 1 : 0))
        .join('');
      cells.push(
        `${cell.getChars()}/${cell.getWidth()}/${cell.getFgColorMode()}:${cell.getFgColor()}/${cell.getBgColorMode()}:${cell.getBgColor()}/${flags}`,
      );
    }
    rows.push(cells);
  }
  return { cursor: [buffer.cursorX, buffer.cursorY], rows };
}

// A deterministic history: coloured lines, wide characters and long wrapped lines, in
// `segments` pieces at grids that change between pieces.
export function history(segments: number, charsPerSegment: number): { cols: number; rows: number; data: string }[] {
  const grids = [[80, 24], [60, 20], [100, 30], [37, 12], [120, 40], [80, 25]] as const;
  const out = [];
  let n = 0;
  for (let s = 0; s < segments; s++) {
    const [cols, rows] = grids[s % grids.length]!;
    let data = '';
    while (data.length < charsPerSegment) {
      n++;
      const colour = 31 + (n % 7);
      data += n % 5 === 0
        ? `\x1b[${colour}m${'wrapped-line-'.repeat(1 + (n % 17))}\x1b[0m ${n}\r\n`
        : `\x1b[1;${colour}mline ${n}\x1b[0m 👍 é text ${'x'.repeat(n % 40)}\r\n`;
    }
    out.push({ cols, rows, data });
  }
  out.push({ cols: grids[(segments - 1) % grids.length]![0], rows: grids[(segments - 1) % grids.length]![1], data: '$ prompt' });
  return out;
}
