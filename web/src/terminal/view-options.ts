// The options of a terminal the page draws: those it shares with the history worker, and the look
// of the pane (cursor, font, line height). Benchmarks give their reference terminal the same.
import { BASE_FONT_SIZE, FONT_FAMILY } from './grid-fit.ts';
import { SHARED_OPTIONS } from './terminal-setup.ts';

export const VIEW_OPTIONS = {
  ...SHARED_OPTIONS,
  cursorBlink: true,
  cursorStyle: 'bar',
  fontFamily: FONT_FAMILY,
  fontSize: BASE_FONT_SIZE,
  lineHeight: 1,
} as const;
