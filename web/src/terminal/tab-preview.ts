// The tab preview of a pane: its visible rows as runs of cells of equal style, in the scheme's
// colours, for the card shown over a tab whose pane is hidden.

import type { Scheme } from './terminal-theme.ts';
import { ANSI_KEYS } from './terminal-theme.ts';

export interface PreviewRun {
  text: string;
  fg?: string;
  bg?: string;
  bold?: true;
  dim?: true;
  italic?: true;
  underline?: true;
}

export interface TabPreview {
  rows: PreviewRun[][];
  background: string;
}

export type PreviewProvider = () => TabPreview;

interface PreviewCell {
  getChars(): string;
  getWidth(): number;
  isFgDefault(): boolean;
  isBgDefault(): boolean;
  isFgPalette(): boolean;
  isBgPalette(): boolean;
  isFgRGB(): boolean;
  isBgRGB(): boolean;
  getFgColor(): number;
  getBgColor(): number;
  isBold(): number;
  isDim(): number;
  isItalic(): number;
  isUnderline(): number;
  isInverse(): number;
  isInvisible(): number;
}

export interface PreviewTerminal {
  readonly cols: number;
  readonly rows: number;
  readonly buffer: {
    readonly active: {
      readonly viewportY: number;
      getLine(y: number): { getCell(x: number): PreviewCell | undefined } | undefined;
    };
  };
}

const hex = (n: number) => n.toString(16).padStart(2, '0');

export function paletteColour(index: number, scheme: Scheme): string {
  if (index < 16) return scheme.ansi[ANSI_KEYS[index]!];
  if (index < 232) {
    const n = index - 16;
    const level = (v: number) => (v === 0 ? 0 : 40 * v + 55);
    return `#${hex(level(Math.floor(n / 36)))}${hex(level(Math.floor(n / 6) % 6))}${hex(level(n % 6))}`;
  }
  const grey = 8 + 10 * (index - 232);
  return `#${hex(grey)}${hex(grey)}${hex(grey)}`;
}

function colour(cell: PreviewCell, which: 'fg' | 'bg', scheme: Scheme): string | undefined {
  const isDefault = which === 'fg' ? cell.isFgDefault() : cell.isBgDefault();
  if (isDefault) return undefined;
  const value = which === 'fg' ? cell.getFgColor() : cell.getBgColor();
  const palette = which === 'fg' ? cell.isFgPalette() : cell.isBgPalette();
  if (palette) return paletteColour(value, scheme);
  if (which === 'fg' ? cell.isFgRGB() : cell.isBgRGB()) {
    return `#${hex((value >> 16) & 255)}${hex((value >> 8) & 255)}${hex(value & 255)}`;
  }
  return undefined;
}

function styleOf(cell: PreviewCell, scheme: Scheme): Omit<PreviewRun, 'text'> {
  let fg = colour(cell, 'fg', scheme);
  let bg = colour(cell, 'bg', scheme);
  if (cell.isInverse()) {
    [fg, bg] = [bg ?? scheme.background, fg ?? scheme.foreground];
  }
  if (cell.isInvisible()) fg = bg ?? scheme.background;
  const style: Omit<PreviewRun, 'text'> = {};
  if (fg !== undefined) style.fg = fg;
  if (bg !== undefined) style.bg = bg;
  if (cell.isBold()) style.bold = true;
  if (cell.isDim()) style.dim = true;
  if (cell.isItalic()) style.italic = true;
  if (cell.isUnderline()) style.underline = true;
  return style;
}

const sameStyle = (a: Omit<PreviewRun, 'text'>, b: Omit<PreviewRun, 'text'>) =>
  a.fg === b.fg && a.bg === b.bg && a.bold === b.bold && a.dim === b.dim && a.italic === b.italic && a.underline === b.underline;

export function tabPreview(terminal: PreviewTerminal, scheme: Scheme, loading: boolean): TabPreview {
  if (loading) return { rows: [], background: scheme.background };
  const buffer = terminal.buffer.active;
  const rows: PreviewRun[][] = [];
  for (let y = 0; y < terminal.rows; y++) {
    const line = buffer.getLine(buffer.viewportY + y);
    const runs: PreviewRun[] = [];
    for (let x = 0; x < terminal.cols; x++) {
      const cell = line?.getCell(x);
      if (!cell || cell.getWidth() === 0) continue;
      const style = styleOf(cell, scheme);
      const text = cell.getChars() || ' ';
      const last = runs[runs.length - 1];
      if (last && sameStyle(last, style)) last.text += text;
      else runs.push({ text, ...style });
    }
    rows.push(runs);
  }
  return { rows, background: scheme.background };
}
