// A grid change on a terminal: resize it, then place the screen and the cursor where the re-wrap
// model expects them (see rewrap-model.ts). Returns the writes that finish the placement; the
// write queue runs them ahead of any queued output.

import type { QueueLine, QueueTerminal } from './queue-terminal.ts';
import { expectedPlacement, logicalLineStart, type ScreenSnapshot } from './rewrap-model.ts';

// Column after the last cell with content, counting that cell's width.
function rowLength(line: QueueLine, cols: number): number {
  for (let x = Math.min(cols, line.length) - 1; x >= 0; x--) {
    const cell = line.getCell(x);
    if (!cell) continue;
    const width = cell.getWidth();
    if (width === 0) continue;
    if (cell.getChars() !== '') return x + Math.max(1, width);
  }
  return 0;
}

export function takeScreenSnapshot(terminal: QueueTerminal): ScreenSnapshot | null {
  const buffer = terminal.buffer.active;
  if (typeof buffer.getLine !== 'function') return null;
  const rows = [];
  for (let y = 0; y < terminal.rows; y++) {
    const line = buffer.getLine(buffer.baseY + y);
    if (!line) return null;
    rows.push({ length: rowLength(line, terminal.cols), wrapped: y > 0 && line.isWrapped });
  }
  return { cols: terminal.cols, cursorX: buffer.cursorX, cursorY: buffer.cursorY, rows };
}

// The widget's buffer internals used to take blank lines off the end of the buffer.
interface CoreBuffer {
  lines: { length: number; get(i: number): { getTrimmedLength(): number } | undefined; pop(): unknown };
  ybase: number;
  ydisp: number;
  y: number;
}

interface CoreTerminal {
  _core?: {
    _bufferService?: { buffer?: CoreBuffer; rows: number };
    refresh?(start: number, end: number): void;
  };
}

// Pulls the screen down by up to `count` rows, taking blank lines off the end of the buffer and
// bringing lines from above the screen into view. Returns how many rows it pulled.
function pullScreenDown(terminal: QueueTerminal, count: number): number {
  const core = (terminal as unknown as CoreTerminal)._core;
  const buffer = core?._bufferService?.buffer;
  if (!core || !buffer) return 0;
  const rows = terminal.rows;
  let pulled = 0;
  while (pulled < count && buffer.ybase > 0) {
    const lastIndex = buffer.lines.length - 1;
    const lastLine = buffer.lines.get(lastIndex);
    if (!lastLine || lastLine.getTrimmedLength() > 0) break;
    const cursorLine = buffer.ybase + buffer.y;
    if (lastIndex > cursorLine && buffer.y >= rows - 1) break;
    buffer.lines.pop();
    const followed = buffer.ydisp === buffer.ybase;
    buffer.ybase -= 1;
    buffer.ydisp = followed ? buffer.ybase : Math.min(buffer.ydisp, buffer.ybase);
    if (lastIndex !== cursorLine) buffer.y = Math.min(buffer.y + 1, rows - 1);
    pulled++;
  }
  if (pulled > 0) core.refresh?.(0, rows - 1);
  return pulled;
}

const ESC = '\x1b';

export function changeGrid(terminal: QueueTerminal, cols: number, rows: number): string[] {
  const buffer = terminal.buffer.active;
  if (buffer.type === 'alternate') {
    terminal.resize(cols, rows);
    return [];
  }
  const snapshot = takeScreenSnapshot(terminal);
  if (!snapshot) {
    // No line access: keep the old top row at the top.
    const marker = terminal.registerMarker(-buffer.cursorY);
    terminal.resize(cols, rows);
    const moved = marker ? marker.line - terminal.buffer.active.baseY : 0;
    marker?.dispose();
    return moved > 0 ? [scrollUp(terminal.rows, moved)] : [];
  }
  const expected = expectedPlacement(snapshot, cols, rows);
  const startRow = logicalLineStart(snapshot, snapshot.cursorY);
  const marker = terminal.registerMarker(startRow - snapshot.cursorY);
  terminal.resize(cols, rows);
  const after = terminal.buffer.active;
  const actualStart = marker && marker.line >= 0 ? marker.line - after.baseY : expected.lineStart;
  marker?.dispose();
  const delta = expected.lineStart - actualStart;
  const writes: string[] = [];
  if (delta > 0) pullScreenDown(terminal, delta);
  else if (delta < 0) writes.push(scrollUp(terminal.rows, -delta));
  const cursor = terminal.buffer.active;
  if (cursor.cursorY !== expected.cursorRow || cursor.cursorX !== expected.cursorCol) {
    writes.push(`${ESC}[${expected.cursorRow + 1};${expected.cursorCol + 1}H`);
  }
  return writes;
}

// Scrolls the screen up by `count` rows without moving the cursor.
function scrollUp(rows: number, count: number): string {
  return `${ESC}7${ESC}[${rows};1H${'\n'.repeat(count)}${ESC}8`;
}
