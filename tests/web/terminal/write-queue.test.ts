import { describe, expect, it } from 'vitest';
import { EscapeTracker } from '../../../web/src/terminal/escape-tracker.ts';
import { takeScreenSnapshot } from '../../../web/src/terminal/grid-change.ts';
import { expectedPlacement, logicalLineStart } from '../../../web/src/terminal/rewrap-model.ts';
import { WriteQueue } from '../../../web/src/terminal/write-queue.ts';
import { asQueueTerminal, bufferText, drained, newTerminal, screenRows, written } from './support.ts';

const long = (n: number) => Array.from({ length: n }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');

describe('grid changes on the normal screen follow the re-wrap model', () => {
  const cases = [
    {
      name: 'columns shrunk under a wrapped command line',
      grid: [40, 10], to: [17, 10],
      setup: `out-1\r\nout-2\r\n$ ${long(60)}`,
    },
    {
      name: 'columns grown under a wrapped command line',
      grid: [20, 8], to: [50, 8],
      setup: `one\r\ntwo\r\n$ ${long(45)}`,
    },
    {
      name: 'cursor inside a wrapped line, left of its end',
      grid: [30, 10], to: [12, 10],
      setup: `$ ${long(50)}\x1b[2A\x1b[5G`,
    },
    {
      name: 'cursor on the last row, columns shrunk',
      grid: [30, 6], to: [14, 6],
      setup: `${Array.from({ length: 8 }, (_, i) => `line ${i}`).join('\r\n')}\r\n$ ${long(20)}`,
    },
    {
      name: 'cursor on the last row, columns grown',
      grid: [12, 6], to: [40, 6],
      setup: `${Array.from({ length: 8 }, (_, i) => `l${i}`).join('\r\n')}\r\n$ ${long(30)}`,
    },
    {
      name: 'rows shrunk below the cursor',
      grid: [30, 10], to: [30, 4],
      setup: `a\r\nb\r\nc\r\nd\r\ne\r\nf\r\n$ ${long(10)}`,
    },
  ];

  it.each(cases)('$name', async ({ grid, to, setup }) => {
    const terminal = newTerminal(grid[0]!, grid[1]!);
    const queue = new WriteQueue(asQueueTerminal(terminal));
    queue.write(setup);
    await drained(queue);
    const before = takeScreenSnapshot(asQueueTerminal(terminal))!;
    const expected = expectedPlacement(before, to[0]!, to[1]!);
    const lineBefore = cursorLineText(terminal);

    const changed = await new Promise<boolean>((resolve) => queue.applyGrid(to[0]!, to[1]!, resolve));
    await drained(queue);

    expect(changed).toBe(true);
    expect([terminal.cols, terminal.rows]).toEqual(to);
    const buffer = terminal.buffer.active;
    expect({ row: buffer.cursorY, col: buffer.cursorX }).toEqual({
      row: expected.cursorRow,
      col: expected.cursorCol,
    });
    const after = takeScreenSnapshot(asQueueTerminal(terminal))!;
    expect(logicalLineStart(after, buffer.cursorY)).toBe(expected.lineStart);
    expect(cursorLineText(terminal)).toBe(lineBefore);
  });
});

function cursorLineText(terminal: ReturnType<typeof newTerminal>): string {
  const buffer = terminal.buffer.active;
  let y = buffer.baseY + buffer.cursorY;
  while (y > 0 && buffer.getLine(y)?.isWrapped) y--;
  let text = buffer.getLine(y)?.translateToString(true) ?? '';
  while (buffer.getLine(y + 1)?.isWrapped) text += buffer.getLine(++y)?.translateToString(true) ?? '';
  return text;
}

describe('the re-wrap model on its own', () => {
  it.each([
    // Same columns: only a cursor below the new last row shifts the screen.
    { cols: 10, cursorX: 3, cursorY: 5, rows: [5, 5, 5, 5, 5, 3], to: [10, 3], want: { cursorRow: 2, cursorCol: 3, lineStart: 2 } },
    // A 25-cell line at 10 columns becomes 3 rows at 10 -> 1 row at 30 (cursor at its end).
    { cols: 10, cursorX: 5, cursorY: 2, rows: [10, 10, 5], wrapped: [false, true, true], to: [30, 5], want: { cursorRow: 0, cursorCol: 25, lineStart: 0 } },
    // No logical line holds the cursor (cursor row past the rows given).
    { cols: 10, cursorX: 4, cursorY: 3, rows: [2, 2], to: [5, 5], want: { cursorRow: 2, cursorCol: 0, lineStart: 2 } },
  ])('cols $cols -> $to', ({ cols, cursorX, cursorY, rows, wrapped, to, want }) => {
    const snapshot = {
      cols, cursorX, cursorY,
      rows: rows.map((length, i) => ({ length, wrapped: wrapped?.[i] ?? false })),
    };
    expect(expectedPlacement(snapshot, to[0]!, to[1]!)).toEqual(want);
  });
});

describe('escape tracker', () => {
  it.each([
    ['plain text', 'hello', false],
    ['a complete CSI', '\x1b[31mred', false],
    ['a CSI cut before its final', '\x1b[38;5', true],
    ['a lone ESC', 'x\x1b', true],
    ['an OSC before its BEL', '\x1b]0;title', true],
    ['an OSC ended by BEL', '\x1b]0;title\x07', false],
    ['an OSC ended by ESC \\', '\x1b]0;title\x1b\\', false],
    ['ESC [ inside a string starts a CSI', '\x1b]0;t\x1b[', true],
    ['ESC [ inside a string, then its final', '\x1b]0;t\x1b[m', false],
    ['CAN cancels a sequence', '\x1b[12\x18', false],
    ['an 8-bit CSI', '\x9b2', true],
    ['an 8-bit OSC ended by ST', '\x9d0;x\x9c', false],
    ['an ESC with an intermediate', '\x1b(', true],
    ['an ESC with an intermediate and its final', '\x1b(B', false],
    ['a DCS with a control inside', '\x1bPq\n#0', true],
  ])('%s', (_name, data, open) => {
    const tracker = new EscapeTracker();
    tracker.feed(data);
    expect(tracker.open).toBe(open);
  });

  it('keeps its state across writes', () => {
    const tracker = new EscapeTracker();
    tracker.feed('\x1b]8;;http://x');
    tracker.feed('y\x1b');
    expect(tracker.state).toBe('stringEscape');
    tracker.feed('\\');
    expect(tracker.open).toBe(false);
  });
});

describe('character widths', () => {
  it.each([['👍'], ['👨‍👩‍👧'], ['☰']])('%s takes two cells', async (glyph) => {
    const terminal = newTerminal(20, 3);
    await written(terminal, `${glyph}x`);
    expect(terminal.buffer.active.cursorX).toBe(3);
    expect(takeScreenSnapshot(asQueueTerminal(terminal))!.rows[0]!.length).toBe(3);
  });
});

describe('write queue order', () => {
  it.each([
    { name: 'at the same size', to: [20, 5], changed: false },
    { name: 'at a new size', to: [30, 7], changed: true },
  ])('a grid change behind three writes applies after the third ($name)', async ({ to, changed }) => {
    const terminal = newTerminal(20, 5);
    const queue = new WriteQueue(asQueueTerminal(terminal));
    const events: string[] = [];
    for (const n of [1, 2, 3]) queue.write(`w${n}\r\n`, () => events.push(`write ${n} ${terminal.cols}x${terminal.rows}`));
    const differs = queue.applyGrid(to[0]!, to[1]!, (c) => events.push(`grid ${c}`));
    await drained(queue);
    expect(differs).toBe(changed);
    expect(events).toEqual(['write 1 20x5', 'write 2 20x5', 'write 3 20x5', `grid ${changed}`]);
    expect([terminal.cols, terminal.rows]).toEqual(to);
    expect(queue.idle).toBe(true);
  });

  it('answers whether a grid differs from the last one requested', () => {
    const queue = new WriteQueue(asQueueTerminal(newTerminal(20, 5)));
    queue.write('x');
    expect(queue.applyGrid(30, 5)).toBe(true);
    expect(queue.applyGrid(30, 5)).toBe(false);
    expect(queue.applyGrid(20, 5)).toBe(true);
  });

  it('a reset during a parse suppresses that write\'s done and drops what was queued', async () => {
    const terminal = newTerminal(20, 5);
    const queue = new WriteQueue(asQueueTerminal(terminal));
    const events: string[] = [];
    queue.write('\x1b[?1049hfirst', () => events.push('first'));
    queue.write('second', () => events.push('second'));
    expect(queue.idle).toBe(false);
    queue.reset();
    expect(queue.openSequence).toBe(false);
    queue.write('third', () => events.push('third'));
    await drained(queue);
    expect(events).toEqual(['third']);
    expect(terminal.buffer.active.type).toBe('normal');
    expect(screenRows(terminal)[0]).toBe('|third');
  });
});

describe('the widget parses each chunk once', () => {
  const chunks = Array.from({ length: 6 }, (_, i) => `chunk-${i}\r\n`);

  it('when a write callback resizes through the queue', async () => {
    const terminal = newTerminal(30, 4);
    const queue = new WriteQueue(asQueueTerminal(terminal));
    chunks.forEach((chunk, i) => queue.write(chunk, () => {
      if (i % 2 === 0) queue.applyGrid(30 + i, 4 + (i % 3));
    }));
    await drained(queue);
    const text = bufferText(terminal);
    for (const chunk of chunks) expect(text.split(chunk.trim()).length - 1).toBe(1);
  });

  it('when a write callback flushes the widget synchronously', async () => {
    const terminal = newTerminal(30, 4);
    new WriteQueue(asQueueTerminal(terminal));
    const buffer = (terminal as unknown as { _core: { _writeBuffer: { writeSync(d: string): void } } })._core._writeBuffer;
    let flushed = false;
    const done = new Promise<void>((resolve) => {
      chunks.forEach((chunk, i) => terminal.write(chunk, () => {
        if (i === 1 && !flushed) {
          flushed = true;
          buffer.writeSync('flushed\r\n');
        }
        if (i === chunks.length - 1) resolve();
      }));
    });
    await done;
    await written(terminal, '');
    const text = bufferText(terminal);
    for (const chunk of [...chunks, 'flushed']) expect(text.split(chunk.trim()).length - 1).toBe(1);
  });
});
