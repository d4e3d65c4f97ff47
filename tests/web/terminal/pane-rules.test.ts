import { describe, expect, it, vi } from 'vitest';
import { gridFor, nextFontSize } from '../../../web/src/terminal/grid-fit.ts';
import { isAutomaticReply, pasteText } from '../../../web/src/terminal/input-policy.ts';
import { ScrollEndTracker } from '../../../web/src/terminal/scroll-end.ts';
import { SmoothWheel } from '../../../web/src/terminal/smooth-wheel.ts';
import { paletteColour, tabPreview } from '../../../web/src/terminal/tab-preview.ts';
import { DEFAULT_SCHEMES, applyTheme, schemeForTheme } from '../../../web/src/terminal/terminal-theme.ts';
import { newTerminal, written } from './support.ts';

describe('input policy', () => {
  it.each([
    ['\x1b[12;40R', true],
    ['\x1b[?3;1R', true],
    ['\x1b[?1;2c', true],
    ['\x1b[>0;276;0c', true],
    ['\x1b[I', true],
    ['\x1b[O', true],
    ['\x1b[?997;2n', true],
    ['\x1b]11;rgb:0000/0000/0000\x07', true],
    ['\x1b]10;rgb:ffff/ffff/ffff\x1b\\', true],
    ['\x1b]11;?\x07', false],
    ['\x1b[?1u', true],
    ['\x1b[A', false],
    ['a', false],
    ['\x1b[12;40Rx', false],
  ])('%j is an automatic reply: %s', (data, automatic) => {
    expect(isAutomaticReply(data)).toBe(automatic);
  });

  it.each([
    ['\x1b[200~inner\r\ntext\x1b[201~', 'inner\r\ntext'],
    ['a'.repeat(40), 'a'.repeat(40)],
    ['hello', null],
    ['ls -la\r', 'ls -la\r'],
    ['x', null],
    ['\x1b[A\x1b[A', null],
    ['tab\tseparated\nlines', 'tab\tseparated\nlines'],
  ])('pasteText(%j) is %j', (data, paste) => {
    expect(pasteText(data)).toBe(paste);
  });
});

describe('grid arithmetic', () => {
  it.each([
    [{ width: 800, height: 600 }, { width: 8, height: 17 }, { cols: 100, rows: 35 }],
    [{ width: 799.995, height: 16.995 }, { width: 8, height: 17 }, { cols: 100, rows: 1 }],
    [{ width: 5, height: 5 }, { width: 8, height: 17 }, { cols: 2, rows: 1 }],
    [{ width: 100000, height: 100000 }, { width: 8, height: 17 }, { cols: 1600, rows: 500 }],
    [{ width: 0, height: 600 }, { width: 8, height: 17 }, null],
    [{ width: 800, height: 600 }, { width: Number.NaN, height: 17 }, null],
  ])('box %j at cell %j gives %j', (box, cell, grid) => {
    expect(gridFor(box, cell)).toEqual(grid);
  });

  it.each([
    // A host grid larger than the pane shrinks the font; a smaller one enlarges it.
    [14, { width: 800, height: 600 }, { cols: 200, rows: 60 }, { width: 8, height: 17 }, 7],
    [14, { width: 800, height: 600 }, { cols: 50, rows: 20 }, { width: 8, height: 17 }, 24.71],
    [14, { width: 800, height: 600 }, { cols: 100, rows: 35 }, { width: 8, height: 17 }, null],
    [5, { width: 10, height: 10 }, { cols: 1600, rows: 500 }, { width: 3, height: 6 }, 4],
  ])('font %d in %j for %j at cell %j becomes %j', (font, box, grid, cell, next) => {
    expect(nextFontSize(font, box, grid, cell)).toBe(next);
  });
});

describe('colour schemes and the tab preview', () => {
  it('takes the state\'s scheme for the window\'s theme only when it is valid for it', () => {
    const light = { ...DEFAULT_SCHEMES.light, id: 'mine' };
    expect(schemeForTheme({ light }, 'light').id).toBe('mine');
    expect(schemeForTheme({ light }, 'dark')).toBe(DEFAULT_SCHEMES.dark);
    expect(schemeForTheme({ dark: light }, 'dark')).toBe(DEFAULT_SCHEMES.dark);
    expect(schemeForTheme({ light: { ...light, ansi: { ...light.ansi, red: '' } } }, 'light')).toBe(DEFAULT_SCHEMES.light);
    expect(schemeForTheme(null, 'light').id).toBe('iterm2-light-background');
    expect(DEFAULT_SCHEMES.dark.background).toBe('#000000');
  });

  it('applies colours and contrast, reporting only a change to another scheme', () => {
    const terminal = { options: {} as { theme?: { red?: string }; minimumContrastRatio?: number } };
    expect(applyTheme(terminal, DEFAULT_SCHEMES.dark, false)).toBeNull();
    expect(terminal.options.minimumContrastRatio).toBe(1);
    expect(applyTheme(terminal, DEFAULT_SCHEMES.dark, true)).toBeNull();
    expect(terminal.options.minimumContrastRatio).toBe(3);
    expect(applyTheme(terminal, DEFAULT_SCHEMES.light, false)).toBe('\x1b[?997;2n');
    expect(terminal.options.theme?.red).toBe(DEFAULT_SCHEMES.light.ansi.red);
  });

  it.each([
    [1, DEFAULT_SCHEMES.dark.ansi.red],
    [16, '#000000'],
    [21, '#0000ff'],
    [196, '#ff0000'],
    [110, '#87afd7'],
    [232, '#080808'],
    [255, '#eeeeee'],
  ])('palette colour %d is %s', (index, colour) => {
    expect(paletteColour(index, DEFAULT_SCHEMES.dark)).toBe(colour);
  });

  it('gives runs of equal style, inverse and direct colours resolved', async () => {
    const terminal = newTerminal(12, 2);
    await written(terminal, 'ab\x1b[1;31mcd\x1b[0m\x1b[7me\x1b[0m\x1b[38;2;1;2;3mf');
    const scheme = DEFAULT_SCHEMES.dark;
    const preview = tabPreview(terminal as never, scheme, false);
    expect(preview.rows[0]).toEqual([
      { text: 'ab' },
      { text: 'cd', fg: scheme.ansi.red, bold: true },
      { text: 'e', fg: scheme.background, bg: scheme.foreground },
      { text: 'f', fg: '#010203' },
      { text: '      ' },
    ]);
    expect(tabPreview(terminal as never, scheme, true).rows).toEqual([]);
  });
});

describe('smooth wheel', () => {
  it.each([
    // [deltaMode, deltaY, lines per notch, devicePixelRatio, smooth]
    [0, 100, 3, 1, false], // one notch of 3 lines at 100/3 px
    [0, 200, 3, 1, false], // two notches
    [0, 50, 3, 2, false], // one notch scaled by the device pixel ratio
    [0, 37, 3, 1, true],
    [0, 4, 3, 1, true],
    [0, 100, 0, 1, true],
    [0, 100, 4294967295, 1, true],
    [2, 1, 3, 1, false],
    [2, 0.5, 3, 1, true],
    [1, 3, 3, 1, false], // line mode is a notched wheel
    [0, 0, 3, 1, false],
  ])('mode %d, delta %d at %d lines per notch and ratio %d: smooth %s', (deltaMode, deltaY, lines, ratio, smooth) => {
    expect(new SmoothWheel().isSmooth({ deltaMode, deltaY, at: 1000 }, lines, ratio)).toBe(smooth);
  });

  it('treats a notch-sized event within 100 ms of a smooth one as smooth, and keeps fractions across events', () => {
    const wheel = new SmoothWheel();
    expect(wheel.isSmooth({ deltaMode: 0, deltaY: 10, at: 1000 }, 3, 1)).toBe(true);
    expect(wheel.isSmooth({ deltaMode: 0, deltaY: 100, at: 1090 }, 3, 1)).toBe(true);
    expect(wheel.isSmooth({ deltaMode: 0, deltaY: 100, at: 1300 }, 3, 1)).toBe(false);
    let top = 100;
    const steps = [20, 20, 20].map((deltaY) => (top = wheel.scroll({ deltaMode: 0, deltaY, at: 0 }, 24, top, 200)));
    expect(steps).toEqual([101, 101, 102]);
    // The view moved elsewhere meanwhile: start again from the real top line.
    expect(wheel.scroll({ deltaMode: 0, deltaY: -20, at: 0 }, 24, 50, 200)).toBe(49);
    expect(wheel.scroll({ deltaMode: 2, deltaY: -10, at: 0 }, 24, 49, 200)).toBe(0);
  });
});

describe('scroll to end', () => {
  it('is offered past one screen and turns idle 1.5 s after the last scroll', () => {
    vi.useFakeTimers();
    try {
      const states: string[] = [];
      const tracker = new ScrollEndTracker((s) => states.push(`${s.offered ? 'offered' : 'hidden'}${s.idle ? ' idle' : ''}`));
      tracker.scrolled(100, 80, 24);
      tracker.scrolled(100, 70, 24);
      vi.advanceTimersByTime(1499);
      tracker.scrolled(100, 60, 24);
      vi.advanceTimersByTime(1500);
      tracker.scrolled(100, 90, 24);
      expect(states).toEqual(['offered', 'offered idle', 'hidden']);
      tracker.dispose();
    } finally {
      vi.useRealTimers();
    }
  });
});
