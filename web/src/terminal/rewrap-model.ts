// Where the screen and the cursor belong after a grid change on the normal screen. The shell's
// own pseudo console re-wraps nothing on Linux, but programs redraw from where they believe the
// cursor is; the page and the history worker both place the screen by this one model so that
// they agree with each other and with the next redraw.

export interface ScreenRow {
  // Column after the last cell with content (counting that cell's width); 0 for a blank row.
  length: number;
  // The row continues the row above (never true for the first row).
  wrapped: boolean;
}

export interface ScreenSnapshot {
  cols: number;
  cursorX: number;
  cursorY: number;
  rows: ScreenRow[];
}

export interface Placement {
  cursorRow: number;
  cursorCol: number;
  // Row on the new screen where the cursor's logical line starts.
  lineStart: number;
}

// First row of the logical line that holds `row`.
export function logicalLineStart(snapshot: ScreenSnapshot, row: number): number {
  let start = Math.min(row, snapshot.rows.length - 1);
  while (start > 0 && snapshot.rows[start]?.wrapped) start--;
  return Math.max(0, start);
}

interface LogicalLine {
  first: number;
  last: number;
  length: number;
}

function logicalLines(snapshot: ScreenSnapshot): LogicalLine[] {
  const lines: LogicalLine[] = [];
  const rows = snapshot.rows;
  let row = 0;
  while (row < rows.length) {
    const first = row;
    row++;
    while (row < rows.length && rows[row]?.wrapped) row++;
    const last = row - 1;
    let length = 0;
    for (let f = last; f >= first; f--) {
      const rowLength = rows[f]?.length ?? 0;
      if (rowLength > 0) {
        length = (f - first) * snapshot.cols + rowLength;
        break;
      }
    }
    lines.push({ first, last, length });
  }
  return lines;
}

export function expectedPlacement(snapshot: ScreenSnapshot, cols: number, rows: number): Placement {
  const last = Math.max(rows - 1, 0);
  const { cursorX, cursorY } = snapshot;
  if (cols === snapshot.cols) {
    const shift = Math.max(0, cursorY - last);
    return {
      cursorRow: cursorY - shift,
      cursorCol: cursorX,
      lineStart: logicalLineStart(snapshot, cursorY) - shift,
    };
  }
  let count = 0;
  for (const line of logicalLines(snapshot)) {
    if (cursorY < line.first || cursorY > line.last) {
      count += Math.max(1, Math.ceil(line.length / cols));
      continue;
    }
    const position = (cursorY - line.first) * snapshot.cols + cursorX;
    const row = Math.floor(position / cols);
    const height = Math.max(1, Math.ceil(line.length / cols), row + 1);
    const start = Math.max(0, count - Math.max(0, count + height - 1 - last));
    return { cursorRow: Math.min(start + row, last), cursorCol: position % cols, lineStart: start };
  }
  const row = Math.min(count, last);
  return { cursorRow: row, cursorCol: 0, lineStart: row };
}
