// The page's running report on the session it shows, as a debug line every 250 ms while it
// changes: output bytes and events received, and each key's time from keydown to the first
// output after it (p50 and p99 over the last 1000 keys).
//   page bytes=<n> frames=<n> keys=<n> p50=<ms>ms p99=<ms>ms session=<id> at=<epoch ms>

import { utf8Length } from './terminal/utf8.ts';

const KEPT_KEYS = 1000;
const REPORT_MS = 250;

function percentile(sorted: number[], q: number): string {
  if (sorted.length === 0) return '0';
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!.toFixed(2);
}

export class PageStats {
  private bytes = 0;
  private frames = 0;
  private keysSeen = 0;
  private reportedBytes = 0;
  private reportedKeys = 0;
  private readonly pendingKeys: number[] = [];
  private readonly keyTimes: number[] = [];

  constructor(
    private readonly now: () => number = () => performance.now(),
    private readonly clock: () => number = () => Date.now(),
  ) {}

  keyDown(): void {
    this.pendingKeys.push(this.now());
  }

  output(data: string): void {
    const now = this.now();
    for (let i = 0; i < data.length && this.pendingKeys.length > 0; i++) {
      this.keyTimes.push(now - this.pendingKeys.shift()!);
      if (this.keyTimes.length > KEPT_KEYS) this.keyTimes.shift();
      this.keysSeen += 1;
    }
    this.bytes += utf8Length(data);
    this.frames += 1;
  }

  // The report line when something changed since the last one, else null.
  report(sessionId: string): string | null {
    if (this.bytes === this.reportedBytes && this.keysSeen === this.reportedKeys) return null;
    this.reportedBytes = this.bytes;
    this.reportedKeys = this.keysSeen;
    const sorted = [...this.keyTimes].sort((a, b) => a - b);
    return (
      `page bytes=${this.bytes} frames=${this.frames} keys=${this.keysSeen} p50=${percentile(sorted, 0.5)}ms ` +
      `p99=${percentile(sorted, 0.99)}ms session=${sessionId} at=${this.clock()}`
    );
  }
}

export const PAGE_REPORT_MS = REPORT_MS;
