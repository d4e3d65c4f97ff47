// Colour schemes of the terminal: the scheme for the window's theme, applying it to a terminal,
// and the colour-scheme report that programs ask for (CSI ? 996 n) or receive when it changes.

import schemeTable from '../../../src/host/stream/terminal-schemes.json';

export type SchemeMode = 'dark' | 'light';

export const ANSI_KEYS = [
  'black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white',
  'brightBlack', 'brightRed', 'brightGreen', 'brightYellow', 'brightBlue', 'brightMagenta', 'brightCyan', 'brightWhite',
] as const;

export interface Scheme {
  id: string;
  name: string;
  mode: SchemeMode;
  background: string;
  foreground: string;
  cursor: string;
  cursorAccent: string;
  selectionBackground: string;
  ansi: Record<(typeof ANSI_KEYS)[number], string>;
}

const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value !== '';

export function schemeValid(scheme: unknown, mode: SchemeMode): scheme is Scheme {
  if (!scheme || typeof scheme !== 'object') return false;
  const s = scheme as Partial<Scheme>;
  return (
    typeof s.id === 'string' &&
    s.mode === mode &&
    [s.background, s.foreground, s.cursor, s.cursorAccent, s.selectionBackground].every(nonEmpty) &&
    !!s.ansi &&
    ANSI_KEYS.every((key) => nonEmpty(s.ansi?.[key]))
  );
}

function builtIn(id: string, mode: SchemeMode): Scheme {
  const found = (schemeTable.schemes as unknown[]).find((s) => (s as { id?: string }).id === id);
  if (!schemeValid(found, mode)) throw new Error(`The built-in colour scheme ${id} is missing or incomplete.`);
  const { about: _about, notes: _notes, ...scheme } = found as Scheme & { about?: unknown; notes?: unknown };
  return scheme;
}

export const DEFAULT_SCHEMES: Record<SchemeMode, Scheme> = {
  dark: builtIn(schemeTable.defaultDarkSchemeId, 'dark'),
  light: builtIn(schemeTable.defaultLightSchemeId, 'light'),
};

// The scheme a pane shows: the workspace state's record for the window's resolved theme when
// it is valid for that mode, else that mode's default.
export function schemeForTheme(
  terminalTheme: { dark?: unknown; light?: unknown } | null | undefined,
  mode: SchemeMode,
): Scheme {
  const candidate = terminalTheme?.[mode];
  return schemeValid(candidate, mode) ? candidate : DEFAULT_SCHEMES[mode];
}

export function schemeReport(mode: SchemeMode): string {
  return `\x1b[?997;${mode === 'dark' ? 1 : 2}n`;
}

export interface ThemedTerminal {
  options: { theme?: unknown; minimumContrastRatio?: number };
}

const appliedIds = new WeakMap<object, string>();

// Applies the scheme's colours and the contrast; returns the report to send to the program when
// the scheme changed to another id (never for the first scheme applied to that terminal).
export function applyTheme(terminal: ThemedTerminal, scheme: Scheme, highContrast: boolean): string | null {
  const previousId = appliedIds.get(terminal) ?? null;
  appliedIds.set(terminal, scheme.id);
  terminal.options.theme = {
    background: scheme.background,
    foreground: scheme.foreground,
    cursor: scheme.cursor,
    cursorAccent: scheme.cursorAccent,
    selectionBackground: scheme.selectionBackground,
    ...scheme.ansi,
  };
  terminal.options.minimumContrastRatio = highContrast ? 3 : 1;
  return previousId !== null && previousId !== scheme.id ? schemeReport(scheme.mode) : null;
}
