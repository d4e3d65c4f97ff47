// Screens of fresh headless terminals (the front end's xterm.js with its Unicode rules) that took
// replay segments, and the first difference between two of them. Load it only after setting
// `Buffer.poolSize = 0` (see web/terminal-unicode.mjs).

import headless from '@xterm/headless';
import { installTerminalUnicode } from '../../web/terminal-unicode.mjs';

// The front end's options; a smaller scrollback than its 50,000 lines makes small cases cheaper
// (the widget allocates the whole scrollback at every creation and resize).
export function newTerminal(scrollback = 50000) {
  const t = new headless.Terminal({
    allowProposedApi: true,
    scrollback,
    reflowCursorLine: true,
    logLevel: 'off', // malformed input is part of the cases
  });
  installTerminalUnicode(t);
  return t;
}

// The widget throws from its own timer on a few inputs; the terminal that was parsing is then
// broken. Such a failure is the reference terminal's, not the replay's: screenOf reports it as a
// ReferenceFailure.
export class ReferenceFailure extends Error {}
let thrown = null;
const waiting = new Set();
process.on('uncaughtException', (e) => {
  thrown = e;
  for (const done of [...waiting]) done();
});

// Resolves once the terminal has parsed everything written so far, or at once when the widget
// has thrown (a broken terminal never calls back).
function flush(t) {
  return new Promise((resolve) => {
    if (thrown) {
      resolve();
      return;
    }
    const done = () => {
      waiting.delete(done);
      resolve();
    };
    waiting.add(done);
    t.write('', done);
  });
}

// Applies segments in order, resizing to each one's grid once what came before is parsed.
export async function apply(t, segments) {
  for (const s of segments) {
    if (thrown) return;
    if (s.cols !== t.cols || s.rows !== t.rows) {
      await flush(t);
      t.resize(s.cols, s.rows);
    }
    if (s.data) t.write(s.data);
  }
  await flush(t);
}

function cellText(cell) {
  const ext = cell.hasExtendedAttrs?.() ? `${cell.extended?.underlineStyle}/${cell.extended?.underlineColor}/${cell.extended?.urlId}` : '';
  return [
    cell.getChars(), cell.getWidth(), cell.getFgColorMode(), cell.getFgColor(), cell.getBgColorMode(),
    cell.getBgColor(), cell.isBold(), cell.isItalic(), cell.isDim(), cell.isUnderline(), cell.isBlink(),
    cell.isInverse(), cell.isInvisible(), cell.isStrikethrough(), cell.isOverline(), ext,
  ].join(',');
}

function lines(t, buffer) {
  const out = [];
  const cell = buffer.getNullCell();
  for (let y = 0; y < buffer.length; y++) {
    const line = buffer.getLine(y);
    const cells = [line.isWrapped ? 'wrapped' : 'line'];
    for (let x = 0; x < t.cols; x++) cells.push(cellText(line.getCell(x, cell)));
    out.push(cells);
  }
  return out;
}

function modes(t) {
  const core = t._core;
  return JSON.stringify({
    ...t.modes,
    cursorHidden: core?.coreService?.isCursorHidden,
    mouseEncoding: core?.coreMouseService?.activeEncoding,
  });
}

function screen(t, { normal = true } = {}) {
  const b = t.buffer;
  return {
    grid: `${t.cols}x${t.rows}`,
    active: b.active.type,
    cursor: `${b.active.cursorX},${b.active.cursorY}`,
    modes: modes(t),
    normal: normal ? lines(t, b.normal) : [],
    alternate: lines(t, b.alternate),
  };
}

// The first difference between two screens, or null.
export function difference(a, b) {
  for (const key of ['grid', 'active', 'cursor', 'modes']) {
    if (a[key] !== b[key]) return `${key}: expected ${a[key]}, replay gave ${b[key]}`;
  }
  for (const which of ['normal', 'alternate']) {
    const x = a[which];
    const y = b[which];
    if (x.length !== y.length) return `${which} buffer: expected ${x.length} lines, replay gave ${y.length}`;
    for (let row = 0; row < x.length; row++) {
      for (let col = 0; col < x[row].length; col++) {
        if (x[row][col] !== y[row][col]) {
          const where = col === 0 ? 'wrap flag' : `cell ${col - 1}`;
          return `${which} buffer line ${row} ${where}: expected [${x[row][col]}], replay gave [${y[row][col]}]`;
        }
      }
    }
  }
  return null;
}

// The screen of a fresh terminal that took each list of segments in turn; `normal: false` leaves
// the normal buffer out, `scrollback` sets the terminal's.
export async function screenOf(segmentLists, options = {}) {
  const t = newTerminal(options.scrollback);
  thrown = null;
  try {
    for (const segments of segmentLists) {
      await apply(t, segments);
      if (thrown) break;
    }
  } catch (e) {
    thrown = e;
  }
  if (thrown) {
    const e = thrown;
    thrown = null;
    throw new ReferenceFailure(`the reference terminal threw: ${e.message}`);
  }
  const s = screen(t, options);
  t.dispose();
  return s;
}
