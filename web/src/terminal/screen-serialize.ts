// A terminal's screen as text that rebuilds it when written to a fresh terminal of the same grid:
// the serialize add-on's output (modes excluded), attributes reset before the switch to the
// alternate screen, then the program's tracked modes.

import type { ModeTracker } from './mode-tracker.ts';
import type { QueueTerminal } from './queue-terminal.ts';

export interface Serializer {
  serialize(options?: { excludeModes?: boolean }): string;
}

const ALT_SWITCH = '\x1b[?1049h\x1b[H';

export function serializeScreen(
  terminal: QueueTerminal & { modes?: { synchronizedOutputMode?: boolean } },
  serializer: Serializer,
  modes: ModeTracker,
): string {
  let data = serializer.serialize({ excludeModes: true });
  const at = data.indexOf(ALT_SWITCH);
  if (at >= 0) data = `${data.slice(0, at)}\x1b[0m${data.slice(at)}`;
  data += modes.preamble();
  if (terminal.modes?.synchronizedOutputMode) data += '\x1b[?2026h';
  return data;
}

// Whether a line of the alternate screen holds content past the grid's columns (lines are not
// re-wrapped there, and a serialised copy would wrap them).
export function alternateWiderThanGrid(terminal: QueueTerminal): boolean {
  const buffer = terminal.buffer.active;
  if (buffer.type !== 'alternate') return false;
  for (let y = 0; y < buffer.length; y++) {
    const line = buffer.getLine(y);
    if (!line || line.length <= terminal.cols) continue;
    for (let x = line.length - 1; x >= terminal.cols; x--) {
      if (line.getCell(x)?.getChars()) return true;
    }
  }
  return false;
}
