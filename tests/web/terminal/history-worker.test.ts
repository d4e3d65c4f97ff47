import { beforeEach, describe, expect, it, vi } from 'vitest';
import { OPEN_SEQUENCE_REASON, replayHistory } from '../../../web/src/terminal/history-replay.ts';
import { SnapshotCache } from '../../../web/src/terminal/snapshot-cache.ts';
import { FakeHost } from './fake-host.ts';
import { mount, workerInProcess, workerRefusing } from './attachment-harness.ts';
import { history, newTerminal, screenCells, written } from './support.ts';

beforeEach(() => {
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});

// The screen of a page view that replays `segments` step by step.
async function stepReplay(segments: ReturnType<typeof history>) {
  const host = new FakeHost();
  const view = mount(host, 'step', { cache: new SnapshotCache(), grid: { cols: 80, rows: 24 }, launchWorker: workerRefusing('off') });
  (await host.attachCall()).resolve({ segments, streamId: 'st', startOffset: 0, endOffset: 1 });
  await view.done;
  view.attachment.unmount();
  return view.terminal;
}

describe('history worker', () => {
  it.each([
    { changes: 0, chars: 40000 },
    { changes: 10, chars: 8000 },
    { changes: 100, chars: 800 },
  ])('with $changes grid changes its screen equals the step replay, cell by cell', { timeout: 30_000 }, async ({ changes, chars }) => {
    const segments = history(changes + 1, chars);
    const reply = await replayHistory({ seed: null, start: { cols: 80, rows: 24 }, segments });
    if (!reply.ok) throw new Error(reply.reason);
    const shown = newTerminal(reply.cols, reply.rows);
    await written(shown, reply.data);
    const stepped = await stepReplay(segments);
    expect([reply.cols, reply.rows]).toEqual([stepped.cols, stepped.rows]);
    expect(screenCells(shown)).toEqual(screenCells(stepped));
  });

  it('starts from a seed at the seed\'s grid, whatever start says', async () => {
    const seed = await replayHistory({ seed: null, start: { cols: 30, rows: 8 }, segments: [{ cols: 30, rows: 8, data: '\x1b[?2004h\x1b[32mseed\x1b[0m\r\n$ ' }] });
    if (!seed.ok) throw new Error(seed.reason);
    expect(seed.data.endsWith('\x1b[?2004h')).toBe(true);
    const reply = await replayHistory({ seed: { data: seed.data, cols: 30, rows: 8 }, start: { cols: 90, rows: 50 }, segments: [] });
    expect(reply).toMatchObject({ ok: true, cols: 30, rows: 8 });
  });

  it.each([
    ['an OSC', 'text\x1b]0;title'],
    ['a CSI', 'text\x1b[38;5'],
  ])('refuses a journal that ends inside %s', async (_name, tail) => {
    const reply = await replayHistory({ seed: null, start: { cols: 40, rows: 10 }, segments: [{ cols: 40, rows: 10, data: tail }] });
    expect(reply).toEqual({ ok: false, reason: OPEN_SEQUENCE_REASON });
  });

  it('a heavy replay goes to the worker, and a refusal falls back to the step replay', async () => {
    const segments = history(101, 900);
    const stepped = await stepReplay(segments);

    const host = new FakeHost();
    const viaWorker = mount(host, 'w', { cache: new SnapshotCache(), grid: { cols: 80, rows: 24 }, launchWorker: workerInProcess });
    (await host.attachCall()).resolve({ segments, streamId: 'st', startOffset: 0, endOffset: 1 });
    await viaWorker.done;
    expect(host.traces('replay worker session=w ')[0]).toMatch(/^replay worker session=w \d+x\d+ chars=\d+ in \d+ms$/);
    expect(screenCells(viaWorker.terminal)).toEqual(screenCells(stepped));
    viaWorker.attachment.unmount();

    const open = [...segments.slice(0, -1), { cols: 80, rows: 25, data: '$ \x1b]0;unfinished' }];
    const refused = mount(host, 'r', { cache: new SnapshotCache(), grid: { cols: 80, rows: 24 }, launchWorker: workerInProcess });
    (await host.attachCall(1)).resolve({ segments: open, streamId: 'st', startOffset: 0, endOffset: 1 });
    await refused.done;
    expect(host.traces('replay worker session=r')).toEqual([`replay worker session=r not used: ${OPEN_SEQUENCE_REASON}`]);
    expect(refused.terminal.buffer.active.getLine(refused.terminal.buffer.active.baseY + refused.terminal.buffer.active.cursorY)?.translateToString(true)).toBe('$ ');
    refused.attachment.unmount();
  }, 60_000);
});
