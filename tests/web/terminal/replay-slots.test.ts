import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ReplayLock, runningFrontReplays } from '../../../web/src/terminal/replay-lock.ts';
import { SnapshotCache } from '../../../web/src/terminal/snapshot-cache.ts';
import { FakeHost } from './fake-host.ts';
import { mount } from './attachment-harness.ts';

beforeEach(() => {
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});

// An exclusive lock manager with the Web Locks request semantics the replay slots use: grants in
// request order, one holder at a time, an aborted request never granted.
class Locks {
  private holder = false;
  private readonly waiting: { signal: AbortSignal; grant: () => void }[] = [];

  request(_name: string, options: { signal: AbortSignal }, callback: () => Promise<void>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const entry = {
        signal: options.signal,
        grant: () => {
          this.holder = true;
          void callback().then(() => {
            this.holder = false;
            resolve(undefined);
            this.next();
          });
        },
      };
      options.signal.addEventListener('abort', () => {
        const at = this.waiting.indexOf(entry);
        if (at >= 0) {
          this.waiting.splice(at, 1);
          reject(new DOMException('aborted', 'AbortError'));
        }
      });
      this.waiting.push(entry);
      this.next();
    });
  }

  private next(): void {
    if (this.holder) return;
    this.waiting.shift()?.grant();
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const reply = { segments: [{ cols: 40, rows: 10, data: 'history\r\n' }], streamId: 's', startOffset: 0, endOffset: 9 };

describe('replay slots', () => {
  it('of three hidden panes one replays at a time; showing one promotes it; an unmounted one never blocks', async () => {
    const host = new FakeHost();
    const locks = new Locks();
    const cache = new SnapshotCache();
    const panes = ['a', 'b', 'c'].map((id) => {
      const lock = new ReplayLock(false, locks);
      return { id, lock, view: mount(host, id, { cache, visible: false, lock }) };
    });
    await settle();
    expect(host.attaches.map((call) => call.sessionId)).toEqual(['a']);

    panes[2]!.lock.promote();
    await host.attachCall(1);
    expect(host.attaches.map((call) => call.sessionId)).toEqual(['a', 'c']);
    expect(panes[2]!.lock.front).toBe(true);

    panes[1]!.view.attachment.unmount();
    host.attaches[0]!.resolve(reply);
    await settle();
    await settle();
    // The background replay waits for the front one.
    expect(panes[0]!.view.attachment.phase).toBe('replaying');
    host.attaches[1]!.resolve(reply);
    await panes[2]!.view.done;
    await panes[0]!.view.done;
    expect(runningFrontReplays()).toBe(0);

    const d = mount(host, 'd', { cache, visible: false, lock: new ReplayLock(false, locks) });
    (await host.attachCall(2)).resolve(reply);
    await d.done;
    expect(host.attaches.map((call) => call.sessionId)).toEqual(['a', 'c', 'd']);
    for (const pane of [panes[0]!, panes[2]!]) pane.view.attachment.unmount();
    d.attachment.unmount();
  });

  it('a background step waits while a front replay runs', async () => {
    const host = new FakeHost();
    const locks = new Locks();
    const cache = new SnapshotCache();
    const hidden = mount(host, 'h', { cache, visible: false, lock: new ReplayLock(false, locks) });
    (await host.attachCall(0)).resolve(reply);
    const front = mount(host, 'f', { cache, visible: true, lock: new ReplayLock(true, locks) });
    await host.attachCall(1);
    await settle();
    await settle();
    expect(hidden.attachment.phase).toBe('replaying');
    host.attaches[1]!.resolve(reply);
    await front.done;
    await hidden.done;
    expect(hidden.attachment.phase).toBe('attached');
    hidden.attachment.unmount();
    front.attachment.unmount();
  });

  it('without Web Locks a hidden pane starts at once, not at the front', async () => {
    const lock = new ReplayLock(false, null);
    await lock.ready;
    expect(lock.front).toBe(false);
  });
});
