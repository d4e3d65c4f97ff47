// Seeded generators of terminal output for the replay harness: random programs on the alternate
// screen that move the cursor, print, erase, scroll, switch modes, character sets and grids in
// every way the compaction model has a rule for, and many it has none for.

// mulberry32: small, fast and the same on every platform.
export function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    pick: (list) => list[Math.floor(next() * list.length)],
    chance: (p) => next() < p,
  };
}

const ESC = '\x1b';
const CSI = '\x1b[';

const ALPHABETS = [
  'abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789',
  'abcdefghijklmnopqrstuvwxyz',
  '.,;:!?-_=+*/\\|<>()[]{}@#$%^&~`\'"',
  'éèàüö±§©®µ¿×÷',
  '─│┌┐└┘├┤┬┴┼═║╭╮╰╯▀▄█░▒▓■□▲►▼◄●○',
  '→←↑↓⇒⇐…‘’“”•€™',
  'āēīōū', // one cell wide, not followed by the model
  '世界日本語中文字', // wide
  '😀🚀✨🔥👍', // wide, emoji presentation
];

// The first FOLLOWED alphabets hold only characters the model follows.
const FOLLOWED = 6;

function text(r, followedOnly = false) {
  const alphabet = [...ALPHABETS[r.int(0, followedOnly ? FOLLOWED - 1 : ALPHABETS.length - 1)]];
  let s = '';
  const n = r.int(1, 24);
  for (let i = 0; i < n; i++) s += r.pick(alphabet);
  if (!followedOnly && r.chance(0.03)) s += 'e\u0301'; // a combining mark
  return s;
}

function param(r, max) {
  return r.chance(0.15) ? '' : String(r.int(0, max));
}

function sgr(r) {
  const items = [];
  const n = r.int(1, 4);
  for (let i = 0; i < n; i++) {
    items.push(
      r.pick([
        '0', '1', '2', '3', '4', '5', '7', '8', '9', '21', '22', '23', '24', '27', '29', '53', '55',
        String(r.int(30, 37)), String(r.int(40, 47)), String(r.int(90, 97)), '39', '49', '59',
        `38;5;${r.int(0, 255)}`, `48;5;${r.int(0, 255)}`,
        `38;2;${r.int(0, 255)};${r.int(0, 255)};${r.int(0, 255)}`, `58;5;${r.int(0, 255)}`,
        '', '6', '10',
      ]),
    );
  }
  if (r.chance(0.03)) items.push('4:3'); // a sub-parameter: the model stops there
  return `${CSI}${items.join(';')}m`;
}

const PRIVATE_MODES = [25, 25, 25, 2026, 2026, 1000, 1002, 1006, 2004, 1004, 7, 6, 45, 1, 12];

// One random stretch of output. `state` carries the grid and whether the alternate screen is on.
function op(r, state) {
  const { cols, rows } = state;
  const w = r.next();
  if (w < 0.25) return text(r, state.followedOnly);
  if (w < 0.35) return `${CSI}${r.int(0, rows + 2)};${r.int(0, cols + 2)}${r.pick(['H', 'f'])}`;
  if (w < 0.42) return `${CSI}${param(r, cols)}${r.pick(['A', 'B', 'C', 'D', 'E', 'F', 'G', '`', 'a', 'd', 'e'])}`;
  if (w < 0.48) return `${CSI}${r.pick(['', '0', '1', '2'])}K`;
  if (w < 0.5) return `${CSI}${r.pick(['', '0', '1', '2', '2', '3'])}J`;
  if (w < 0.55) return `${CSI}${param(r, 6)}${r.pick(['X', '@', 'P', 'L', 'M', 'S', 'T', 'I', 'Z'])}`;
  if (w < 0.6) return r.pick(['\r', '\n', '\r\n', '\b', '\t', '\x0b', '\x0c', `${ESC}D`, `${ESC}M`, `${ESC}E`]);
  if (w < 0.63) return `${CSI}${r.int(1, 4)}b`; // REP
  if (w < 0.7) return sgr(r);
  if (w < 0.76) {
    const modes = [r.pick(PRIVATE_MODES)];
    if (r.chance(0.2)) modes.push(r.pick(PRIVATE_MODES));
    return `${CSI}?${modes.join(';')}${r.pick(['h', 'l'])}`;
  }
  if (w < 0.78) return `${CSI}${r.pick(['4', '20'])}${r.pick(['h', 'l'])}`;
  if (w < 0.8) {
    if (r.chance(0.3)) return `${CSI}r`;
    const top = r.int(1, rows);
    return `${CSI}${top};${r.int(top, rows + 1)}r`;
  }
  if (w < 0.84) return r.pick([`${ESC}7`, `${ESC}8`, `${ESC}7`, `${ESC}8`, `${CSI}s`, `${CSI}u`]);
  if (w < 0.87) return r.pick([`${ESC}(0`, `${ESC}(B`, `${ESC})0`, `${ESC})B`, '\x0e', '\x0f', `${ESC}n`, `${ESC}*0`]);
  if (w < 0.9) {
    return r.pick([
      `${ESC}]0;${text(r)}\x07`, `${ESC}]2;${text(r)}${ESC}\\`, `${ESC}]8;;http://x/${r.int(0, 9)}\x07`,
      `${ESC}]8;;\x07`, `${ESC}P1$r${ESC}\\`, `${ESC}_app${ESC}\\`, `${ESC}]0;t`,
    ]);
  }
  if (w < 0.92) return r.pick([`${ESC}H`, `${CSI}g`, `${CSI}3g`, `${ESC}#8`, `${CSI}>4;2m`, `${CSI}>4m`, `${CSI}!p`]);
  if (w < 0.95) {
    const mode = r.pick(['1049', '1049', '47', '1047']);
    state.alt = !state.alt;
    return `${CSI}?${mode}${state.alt ? 'h' : 'l'}`;
  }
  if (w < 0.97) return 'RESIZE';
  if (w < 0.975) return `${ESC}c`;
  return text(r, state.followedOnly) + `${CSI}${r.int(1, 3)}b`;
}

// A generated case: {name, data, epochs}; most start on the alternate screen.
export function generatedProgram(seed) {
  const r = rng(seed);
  // Most programs print only what the model follows, so that it has something to leave out.
  const state = { cols: r.int(8, 40), rows: r.int(3, 12), alt: false, followedOnly: r.chance(0.6) };
  const epochs = [[0, state.cols, state.rows]];
  let data = '';
  let bytes = 0;
  const add = (s) => {
    data += s;
    bytes += Buffer.byteLength(s);
  };
  if (r.chance(0.2)) add(`${text(r)}\r\n${text(r)}\r\n`);
  if (r.chance(0.9)) {
    add(`${CSI}?${r.pick(['1049', '1049', '47', '1047'])}h`);
    state.alt = true;
    if (r.chance(0.5)) add(`${CSI}20l`); // newline mode known off, as many programs leave it
  }
  const n = r.int(20, 160);
  for (let i = 0; i < n; i++) {
    const piece = op(r, state);
    if (piece === 'RESIZE') {
      state.cols = r.int(6, 40);
      state.rows = r.int(3, 12);
      epochs.push([bytes, state.cols, state.rows]);
      continue;
    }
    if (piece === `${ESC}c`) state.alt = false;
    add(piece);
  }
  return { name: `generated ${seed}`, data, epochs };
}
