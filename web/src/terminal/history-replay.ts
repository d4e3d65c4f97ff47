// The history worker's work, kept apart from the worker entry so that it runs anywhere: replay a
// session's history into a headless terminal and answer with one serialised screen.

import { SerializeAddon } from '@xterm/addon-serialize';
import { Terminal } from '@xterm/headless/lib-headless/xterm-headless.mjs';
import { ModeTracker } from './mode-tracker.ts';
import type { QueueTerminal } from './queue-terminal.ts';
import { buildOperations, type Grid, type Segment } from './replay-ops.ts';
import { alternateWiderThanGrid, serializeScreen } from './screen-serialize.ts';
import { SHARED_OPTIONS, enableKittyKeyboard, installUnicode } from './terminal-setup.ts';
import { WriteQueue } from './write-queue.ts';

export interface HistoryRequest {
  seed: ({ data: string } & Grid) | null;
  start: Grid;
  segments: Segment[];
}

export type HistoryReply = ({ ok: true; data: string } & Grid) | { ok: false; reason: string };

export const OPEN_SEQUENCE_REASON = 'a sequence is open at the end of the journal';
export const ALTERNATE_WIDER_REASON = 'alternate screen wider than its grid';

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export async function replayHistory(request: HistoryRequest): Promise<HistoryReply> {
  let terminal: InstanceType<typeof Terminal> | null = null;
  let modes: ModeTracker | null = null;
  try {
    const origin = request.seed ?? request.start;
    terminal = new Terminal({ ...SHARED_OPTIONS, cols: origin.cols, rows: origin.rows });
    enableKittyKeyboard(terminal);
    installUnicode(terminal as never);
    const serializer = new SerializeAddon();
    terminal.loadAddon(serializer as never);
    const target = terminal as unknown as QueueTerminal;
    const queue = new WriteQueue(target);
    modes = new ModeTracker(target);
    let current: Grid = request.start;
    if (request.seed) {
      queue.applyGrid(request.seed.cols, request.seed.rows);
      queue.write(request.seed.data);
      current = { cols: request.seed.cols, rows: request.seed.rows };
    }
    for (const operation of buildOperations(request.segments, current)) {
      if (operation.kind === 'resize') queue.applyGrid(operation.cols, operation.rows);
      else queue.write(operation.data);
    }
    await new Promise<void>((resolve) => queue.write('', resolve));
    if (queue.openSequence) return { ok: false, reason: OPEN_SEQUENCE_REASON };
    if (alternateWiderThanGrid(target)) return { ok: false, reason: ALTERNATE_WIDER_REASON };
    const data = serializeScreen(target, serializer, modes);
    return { ok: true, cols: terminal.cols, rows: terminal.rows, data };
  } catch (error) {
    return { ok: false, reason: errorText(error) };
  } finally {
    modes?.dispose();
    terminal?.dispose();
  }
}
