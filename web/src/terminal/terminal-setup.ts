// What every terminal of the front end shares, in the page and in the history worker: its fixed
// options, the kitty keyboard switch and its Unicode width rules.

import { installTerminalUnicode } from '../../terminal-unicode.mjs';

export const SCROLLBACK = 50000;

// Options of every terminal that shows or replays a session's output.
export const SHARED_OPTIONS = {
  allowProposedApi: true,
  scrollback: SCROLLBACK,
  reflowCursorLine: true,
} as const;

// Turns the kitty keyboard protocol on where the widget declares the option; releases without it
// simply do not offer the protocol. Returns whether it was turned on.
export function enableKittyKeyboard(terminal: { options: object }): boolean {
  if (!('vtExtensions' in terminal.options)) return false;
  const options = terminal.options as { vtExtensions?: Record<string, unknown> };
  options.vtExtensions = { ...(options.vtExtensions ?? {}), kittyKeyboard: true };
  return true;
}

export function installUnicode(terminal: Parameters<typeof installTerminalUnicode>[0]): void {
  installTerminalUnicode(terminal);
}
