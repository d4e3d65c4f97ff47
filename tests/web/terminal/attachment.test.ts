import { beforeEach, describe, expect, it, vi } from 'vitest';
import { failureMessage } from '../../../web/src/terminal/attachment.ts';
import { MergeQueue, chunkEnd } from '../../../web/src/terminal/merge-queue.ts';
import { SNAPSHOT_MAX_UNITS, SnapshotCache } from '../../../web/src/terminal/snapshot-cache.ts';
import { FakeHost } from './fake-host.ts';
import { mount } from './attachment-harness.ts';
import { screenRows } from './support.ts';

beforeEach(() => {
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});

describe('merge queue', () => {
  it.each([
    { data: 'abc', bytes: 3 },
    { data: 'é', bytes: 2 },
    { data: '👍', bytes: 4 },
    { data: 'aé👍\r\n', bytes: 9 },
  ])('a chunk of $data ends $bytes bytes after its offset', ({ data, bytes }) => {
    expect(chunkEnd({ data, offset: 100 })).toBe(100 + bytes);
    const merge = new MergeQueue();
    expect(merge.nextQueued()).toBeUndefined();
    expect(merge.receive({ data, offset: 100 })).toBe('write');
    expect(merge.appliedUpTo).toBe(100 + bytes);
  });

  it('drops a chunk that starts below appliedUpTo whole, also when it reaches past it', () => {
    const skipped: number[] = [];
    const merge = new MergeQueue((chunk) => skipped.push(chunk.offset));
    merge.receive({ data: 'early', offset: 5 });
    merge.receive({ data: 'straddles', offset: 8 });
    merge.receive({ data: 'next', offset: 10 });
    merge.openSnapshot(10);
    expect(merge.nextQueued()).toEqual({ data: 'next', offset: 10 });
    expect(merge.nextQueued()).toBeUndefined();
    expect(merge.attached).toBe(true);
    expect(skipped).toEqual([5, 8]);
    expect(merge.receive({ data: 'x', offset: 13 })).toBe('covered');
    expect(merge.receive({ data: 'x', offset: 14 })).toBe('write');
    expect(merge.appliedUpTo).toBe(15);
  });
});

describe('snapshot cache', () => {
  const good = { data: 'x', cols: 80, rows: 24, endOffset: 10, streamId: 's1' };
  it.each([
    ['endOffset 0', { endOffset: 0 }],
    ['an empty streamId', { streamId: '' }],
    ['4,194,305 units', { data: 'x'.repeat(SNAPSHOT_MAX_UNITS + 1) }],
    ['no columns', { cols: 0 }],
  ])('refuses a snapshot with %s and drops the old entry', (_name, change) => {
    const cache = new SnapshotCache();
    expect(cache.put('a', good)).toBe(true);
    expect(cache.put('a', { ...good, ...change })).toBe(false);
    expect(cache.take('a')).toBeUndefined();
  });

  it('keeps 4,194,304 units and gives an entry out once', () => {
    const cache = new SnapshotCache();
    expect(cache.put('a', { ...good, data: 'x'.repeat(SNAPSHOT_MAX_UNITS) })).toBe(true);
    cache.put('b', good);
    cache.retain(['a']);
    expect(cache.size).toBe(1);
    expect(cache.take('a')?.data.length).toBe(SNAPSHOT_MAX_UNITS);
    expect(cache.take('a')).toBeUndefined();
  });
});

const reply = (data: string, endOffset: number, streamId = 'stream-1', startOffset = 0, grid = { cols: 40, rows: 10 }) => ({
  segments: [{ ...grid, data }],
  streamId,
  startOffset,
  endOffset,
});

describe('attach and re-attach', () => {
  it('a full attach replays the history, then live output from its endOffset in arrival order', async () => {
    const host = new FakeHost();
    const view = mount(host, 's', { cache: new SnapshotCache() });
    const call = await host.attachCall();
    expect(call.from).toBeNull();
    host.emitData('s', 'three\r\n', 12);
    host.emitData('s', 'old\r\n', 7);
    call.resolve(reply('one\r\ntwo\r\n', 10));
    host.emitData('s', 'four\r\n', 19);
    await view.done;
    host.emitData('s', 'five\r\n', 25);
    host.emitData('s', 'four\r\n', 19);
    await new Promise<void>((resolve) => view.queue.write('', resolve));
    expect(screenRows(view.terminal).slice(0, 6)).toEqual(['|one', '|two', '|three', '|four', '|five', '|']);
    expect(view.attachment.appliedUpTo).toBe(31);
    expect(host.traces('out session=s off=19 len=6 skipped(covered upTo=31)')).toHaveLength(1);
    expect(host.traces('pend session=s off=12')).toHaveLength(1);
    expect(view.replayedCount()).toBe(1);
    view.attachment.unmount();
  });

  it('a remount asks for a delta and keeps its screen; a new stream gives a full reply and a reset', async () => {
    const host = new FakeHost();
    const cache = new SnapshotCache();
    const first = mount(host, 's', { cache });
    (await host.attachCall(0)).resolve(reply('\x1b[1;32mgreen\x1b[0m\r\nplain\r\n', 20));
    await first.done;
    const before = screenRows(first.terminal);
    first.attachment.unmount();
    expect(host.calls).toContain('detach s');
    expect(host.traces('snapshot session=s saved grid=40x10')).toHaveLength(1);

    const second = mount(host, 's', { cache });
    const call = await host.attachCall(1);
    expect(call.from).toEqual({ offset: 20, streamId: 'stream-1' });
    call.resolve(reply('more\r\n', 26, 'stream-1', 20));
    await second.done;
    expect(host.traces('buffer session=s delta from=20 end=26')).toHaveLength(1);
    expect(screenRows(second.terminal)).toEqual([...before.slice(0, 2), '|more', ...before.slice(3)]);
    expect(second.terminal.buffer.active.getLine(0)?.getCell(0)?.getFgColor()).toBe(2);
    second.attachment.unmount();

    const third = mount(host, 's', { cache });
    const restarted = await host.attachCall(2);
    expect(restarted.from).toEqual({ offset: 26, streamId: 'stream-1' });
    restarted.resolve(reply('fresh\r\n', 6, 'stream-2'));
    await third.done;
    expect(host.traces('buffer session=s full (asked from=26) end=6')).toHaveLength(1);
    expect(screenRows(third.terminal).slice(0, 2)).toEqual(['|fresh', '|']);
    third.attachment.unmount();
  });

  it('unmounting during the attach call puts the restored snapshot back and detaches once settled', async () => {
    const host = new FakeHost();
    const cache = new SnapshotCache();
    cache.put('s', { data: 'kept', cols: 40, rows: 10, endOffset: 4, streamId: 'stream-1' });
    const view = mount(host, 's', { cache });
    const call = await host.attachCall();
    view.attachment.unmount();
    expect(cache.size).toBe(1);
    expect(host.calls).not.toContain('detach s');
    call.resolve(reply('', 4, 'stream-1', 4));
    await view.done;
    expect(host.calls).toContain('detach s');
    expect(host.listeners).toBe(0);
  });

  it('a pane that unmounts while another pane of its session lives does not detach', async () => {
    const host = new FakeHost();
    const cache = new SnapshotCache();
    const a = mount(host, 's', { cache });
    const b = mount(host, 's', { cache });
    (await host.attachCall(0)).resolve(reply('a', 1));
    (await host.attachCall(1)).resolve(reply('a', 1));
    await Promise.all([a.done, b.done]);
    a.attachment.unmount();
    expect(host.calls).not.toContain('detach s');
    b.attachment.unmount();
    expect(host.calls.filter((c) => c === 'detach s')).toHaveLength(1);
  });

  it('a failed attach writes the failure message, then nothing more', async () => {
    const host = new FakeHost();
    const view = mount(host, 's', { cache: new SnapshotCache() });
    const call = await host.attachCall();
    host.emitData('s', 'queued before the failure', 0);
    call.reject('Terminal session not found.');
    await view.done;
    host.emitData('s', 'live after the failure', 30);
    host.emitGrid('s', 20, 5);
    await new Promise<void>((resolve) => view.queue.write('', resolve));
    expect(view.written).toEqual(['\r\n\x1b[31mCould not attach terminal: Terminal session not found.\x1b[0m\r\n']);
    expect(view.written[0]).toBe(failureMessage('Terminal session not found.'));
    expect([view.terminal.cols, view.terminal.rows]).toEqual([40, 10]);
    expect(host.traces('attach session=s failed: Terminal session not found.')).toHaveLength(1);
    view.attachment.unmount();
  });
});
