// Screens of views that unmounted, one per session, for the life of the page: a remount asks the
// host only for the output since.

export interface Snapshot {
  data: string;
  cols: number;
  rows: number;
  endOffset: number;
  streamId: string;
}

// 4 MiB of UTF-16 units.
export const SNAPSHOT_MAX_UNITS = 4 * 1024 * 1024;

export function snapshotValid(snapshot: Snapshot): boolean {
  return (
    snapshot.endOffset > 0 &&
    snapshot.streamId !== '' &&
    snapshot.cols >= 1 &&
    snapshot.rows >= 1 &&
    snapshot.data.length <= SNAPSHOT_MAX_UNITS
  );
}

export class SnapshotCache {
  private readonly entries = new Map<string, Snapshot>();

  // Keeps the snapshot when it is valid; an invalid one removes the session's entry instead.
  put(sessionId: string, snapshot: Snapshot): boolean {
    if (!snapshotValid(snapshot)) {
      this.entries.delete(sessionId);
      return false;
    }
    this.entries.set(sessionId, snapshot);
    return true;
  }

  take(sessionId: string): Snapshot | undefined {
    const snapshot = this.entries.get(sessionId);
    this.entries.delete(sessionId);
    return snapshot;
  }

  forget(sessionId: string): void {
    this.entries.delete(sessionId);
  }

  retain(sessionIds: Iterable<string>): void {
    const keep = new Set(sessionIds);
    for (const id of [...this.entries.keys()]) if (!keep.has(id)) this.entries.delete(id);
  }

  get size(): number {
    return this.entries.size;
  }
}

// The page's one cache.
export const snapshotCache = new SnapshotCache();
