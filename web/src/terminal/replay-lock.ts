// Replay slots. A visible view replays at once ("front"); hidden views queue for the exclusive
// Web Lock "pellora-replay", so one background replay runs at a time across all windows of the
// page's origin, and a background step waits while any front replay runs.

export const REPLAY_LOCK_NAME = 'pellora-replay';

interface LockManagerLike {
  request(
    name: string,
    options: { mode: 'exclusive'; signal: AbortSignal },
    callback: () => Promise<void>,
  ): Promise<unknown>;
}

let frontCount = 0;
let frontWaiters: (() => void)[] = [];

function frontEnded(): void {
  frontCount = Math.max(0, frontCount - 1);
  if (frontCount > 0) return;
  const waiters = frontWaiters;
  frontWaiters = [];
  for (const wake of waiters) wake();
}

// Resolves once no front replay is running.
export function frontIdle(): Promise<void> {
  if (frontCount === 0) return Promise.resolve();
  return new Promise((resolve) => frontWaiters.push(resolve));
}

export function runningFrontReplays(): number {
  return frontCount;
}

export function pageLocks(): LockManagerLike | null {
  const locks = (globalThis.navigator as { locks?: LockManagerLike } | undefined)?.locks;
  return locks && typeof locks.request === 'function' ? locks : null;
}

export class ReplayLock {
  readonly ready: Promise<void>;
  private isFront = false;
  private released = false;
  private resolveReady: () => void = () => {};
  private abort: AbortController | null = null;
  private letGo: (() => void) | null = null;

  constructor(atFront: boolean, locks: LockManagerLike | null = pageLocks()) {
    this.ready = new Promise((resolve) => {
      this.resolveReady = resolve;
    });
    if (atFront) {
      this.becomeFront();
      return;
    }
    if (!locks) {
      this.resolveReady();
      return;
    }
    const abort = new AbortController();
    this.abort = abort;
    locks
      .request(REPLAY_LOCK_NAME, { mode: 'exclusive', signal: abort.signal }, () => {
        if (this.released || this.isFront) return Promise.resolve();
        this.abort = null;
        return new Promise<void>((resolve) => {
          this.letGo = resolve;
          this.resolveReady();
        });
      })
      .catch(() => {
        // An aborted request: the view was promoted or went away.
      });
  }

  get front(): boolean {
    return this.isFront;
  }

  // Drops the lock request (or the lock) and replays at the front from now on.
  promote(): void {
    if (this.released || this.isFront) return;
    this.giveBackLock();
    this.becomeFront();
  }

  release(): void {
    if (this.released) return;
    this.released = true;
    if (this.isFront) {
      this.isFront = false;
      frontEnded();
    } else {
      this.giveBackLock();
    }
    this.resolveReady();
  }

  private becomeFront(): void {
    this.isFront = true;
    frontCount++;
    this.resolveReady();
  }

  private giveBackLock(): void {
    this.abort?.abort();
    this.abort = null;
    this.letGo?.();
    this.letGo = null;
  }
}
