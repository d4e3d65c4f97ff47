// The "jump to the end" offer of a pane: offered while the view is scrolled up by more than a
// screen, idle 1.5 s after the last scroll.

export const SCROLL_IDLE_MS = 1500;

export interface ScrollEndState {
  offered: boolean;
  idle: boolean;
}

export class ScrollEndTracker {
  private state: ScrollEndState = { offered: false, idle: false };
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly changed: (state: ScrollEndState) => void) {}

  // Called on every scroll with the buffer's base line, the viewport's top line and the rows.
  scrolled(baseY: number, viewportY: number, rows: number): void {
    const offered = baseY - viewportY > rows;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.set({ offered, idle: false });
    if (offered) this.timer = setTimeout(() => this.set({ offered: true, idle: true }), SCROLL_IDLE_MS);
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private set(next: ScrollEndState): void {
    if (next.offered === this.state.offered && next.idle === this.state.idle) return;
    this.state = next;
    this.changed(next);
  }
}
