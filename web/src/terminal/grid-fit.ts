// Grid arithmetic of a pane: the grid that fits a box at a cell size, the estimate used before
// any pane has been measured, and the font size that shows a given grid in a box.

import type { Grid } from './replay-ops.ts';

export interface Size {
  width: number;
  height: number;
}

export const BASE_FONT_SIZE = 14;
export const FONT_FAMILY = '"Cascadia Code", "Cascadia Mono", Consolas, monospace';
export const FALLBACK_GRID: Grid = { cols: 120, rows: 30 };

export function usable(size: Size | null | undefined): size is Size {
  return (
    !!size &&
    Number.isFinite(size.width) &&
    Number.isFinite(size.height) &&
    size.width > 0 &&
    size.height > 0
  );
}

export function gridFor(box: Size | null | undefined, cell: Size | null | undefined): Grid | null {
  if (!usable(box) || !usable(cell)) return null;
  return {
    cols: Math.min(1600, Math.max(2, Math.floor((box.width + 0.01) / cell.width))),
    rows: Math.min(500, Math.max(1, Math.floor((box.height + 0.01) / cell.height))),
  };
}

// The last cell size measured at the base font, shared by every pane of the page.
let lastBaseCell: Size | null = null;

export function rememberBaseCell(cell: Size): void {
  if (usable(cell)) lastBaseCell = { ...cell };
}

export function lastMeasuredBaseCell(): Size | null {
  return lastBaseCell;
}

// A cell size for the base font before any pane has been measured.
export function estimatedBaseCell(doc: Document = document): Size {
  const ratio = (doc.defaultView?.devicePixelRatio ?? 1) || 1;
  const height = Math.ceil(BASE_FONT_SIZE * 1.2 * ratio) / ratio;
  let width = BASE_FONT_SIZE * 0.6;
  try {
    const canvas = doc.createElement('canvas');
    const context = canvas.getContext('2d');
    if (context) {
      context.font = `${BASE_FONT_SIZE}px ${FONT_FAMILY}`;
      const measured = context.measureText('W'.repeat(32)).width / 32;
      if (measured > 0) width = measured;
    }
  } catch {
    // No canvas (or none that measures): keep the estimate.
  }
  return { width, height };
}

function px(value: string): number {
  const n = parseFloat(value);
  return Number.isFinite(n) ? n : 0;
}

// The grid that create and open calls use when given none: the terminal stack's box, less its
// first pane's padding, halved for a split layout.
export function initialGridEstimate(doc: Document = document, split = false): Grid {
  const stack = doc.querySelector<HTMLElement>('.terminal-stack');
  const rect = stack?.getBoundingClientRect();
  if (!stack || !rect || rect.width < 1 || rect.height < 1) return FALLBACK_GRID;
  let width = rect.width;
  let height = rect.height;
  const pane = stack.querySelector<HTMLElement>(':scope > .terminal-pane');
  if (pane) {
    const style = doc.defaultView?.getComputedStyle(pane);
    if (style) {
      width -= px(style.paddingLeft) + px(style.paddingRight);
      height -= px(style.paddingTop) + px(style.paddingBottom);
    }
  }
  if (split) width = width / 2 - 3;
  return gridFor({ width, height }, lastMeasuredBaseCell() ?? estimatedBaseCell(doc)) ?? FALLBACK_GRID;
}

// One pass of font fitting: the next font size, or null when the size should stay.
export function nextFontSize(fontSize: number, box: Size, grid: Grid, cell: Size): number | null {
  if (!usable(box) || !usable(cell) || grid.cols < 1 || grid.rows < 1) return null;
  const scale = Math.min(box.width / (grid.cols * cell.width), box.height / (grid.rows * cell.height));
  const next = Math.min(400, Math.max(4, Math.round(fontSize * scale * 100) / 100));
  if (Math.abs(next - fontSize) < 0.05) return null;
  return next;
}
