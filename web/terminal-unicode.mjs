// terminal-unicode: the Unicode width rules of every terminal the front end makes (panes, the
// history worker, the replay harness). Provider "18-graphemes" wraps the graphemes add-on's
// grapheme-aware Unicode 15 provider and draws 41 ranges of code points two cells wide, as
// Unicode 18 does, where the Unicode 15 tables say otherwise.
//
// Under Node.js, set `Buffer.poolSize = 0` before this module (and so the add-on) is loaded: the
// add-on reads its table through `Buffer.from(...).buffer` without its byteOffset.

import * as graphemesModule from '@xterm/addon-unicode-graphemes';

// Bundlers load the add-on's ES module (named exports); Node loads its CommonJS build, whose
// exports arrive as the default export.
const { UnicodeGraphemesAddon } = graphemesModule.UnicodeGraphemesAddon
  ? graphemesModule
  : Reflect.get(graphemesModule, 'default');

export const UNICODE_VERSION = '18-graphemes';

// Sorted, inclusive.
export const WIDE_OVERRIDE_RANGES = [
  [0x2630, 0x2637], [0x268a, 0x268f], [0x2ffc, 0x2fff], [0x31e4, 0x31e5], [0x31ef, 0x31ef],
  [0x4dc0, 0x4dff], [0x16ff2, 0x16ff6], [0x187f8, 0x187ff], [0x18cd6, 0x18cda], [0x18cff, 0x18cff],
  [0x18d09, 0x18d20], [0x18d80, 0x18df2], [0x18e00, 0x19191], [0x191a0, 0x191d2],
  [0x1aff0, 0x1aff3], [0x1aff5, 0x1affb], [0x1affd, 0x1affe], [0x1b11f, 0x1b128],
  [0x1b132, 0x1b132], [0x1b155, 0x1b155], [0x1b168, 0x1b168], [0x1d300, 0x1d356],
  [0x1d360, 0x1d376], [0x1f1ae, 0x1f1ae], [0x1f6d8, 0x1f6d9], [0x1f6dc, 0x1f6df],
  [0x1f7da, 0x1f7da], [0x1f7f0, 0x1f7f0], [0x1f979, 0x1f979], [0x1f9cc, 0x1f9cc],
  [0x1fa75, 0x1fa77], [0x1fa7b, 0x1fa7c], [0x1fa87, 0x1fa8f], [0x1faa9, 0x1faaf],
  [0x1fab7, 0x1fabf], [0x1fac3, 0x1fac6], [0x1fac8, 0x1fac8], [0x1facc, 0x1facf],
  [0x1fad7, 0x1fadd], [0x1fadf, 0x1faeb], [0x1faef, 0x1fafa],
];

export function isWideOverride(codepoint) {
  let lo = 0;
  let hi = WIDE_OVERRIDE_RANGES.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const [first, last] = WIDE_OVERRIDE_RANGES[mid];
    if (codepoint < first) hi = mid - 1;
    else if (codepoint > last) lo = mid + 1;
    else return true;
  }
  return false;
}

// The widget packs a character's properties as (state << 3) | (width << 1) | shouldJoin.
const WIDTH_MASK = 0b110;

function withWidthTwo(properties) {
  return ((properties & WIDTH_MASK) >> 1) === 2 ? properties : (properties & ~WIDTH_MASK) | (2 << 1);
}

// The add-on's grapheme-aware provider builds its tables when made and keeps no state between
// calls, so the first one made serves every terminal after it.
let sharedInner = null;

// Makes "18-graphemes" the terminal's active Unicode version; the first call loads the graphemes
// add-on, whose grapheme-aware provider every later terminal shares.
export function installTerminalUnicode(terminal) {
  let addon = null;
  if (!sharedInner) {
    addon = new UnicodeGraphemesAddon();
    terminal.loadAddon(addon);
    const provider = addon._provider15Graphemes;
    if (!provider || typeof provider.charProperties !== 'function' || typeof provider.wcwidth !== 'function') {
      throw new Error(
        'The Unicode graphemes add-on offers no grapheme-aware provider; update the module terminal-unicode.',
      );
    }
    sharedInner = provider;
  }
  const inner = sharedInner;
  terminal.unicode.register({
    version: UNICODE_VERSION,
    wcwidth: (codepoint) => (isWideOverride(codepoint) ? 2 : inner.wcwidth(codepoint)),
    charProperties: (codepoint, preceding) => {
      const properties = inner.charProperties(codepoint, preceding);
      return isWideOverride(codepoint) ? withWidthTwo(properties) : properties;
    },
  });
  terminal.unicode.activeVersion = UNICODE_VERSION;
  return addon;
}
