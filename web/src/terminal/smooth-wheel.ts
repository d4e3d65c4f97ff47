// Smooth (trackpad-like) wheel scrolling of a pane: notched wheels are left to the terminal;
// smooth events scroll by fractional lines, kept across events.

export const DOM_DELTA_PIXEL = 0;
export const DOM_DELTA_PAGE = 2;
// The system's "one screen per notch" setting.
export const WHEEL_PAGE_SETTING = 4294967295;
const PIXELS_PER_LINE = 100 / 3;
const SMOOTH_RUN_MS = 100;

export interface WheelSample {
  deltaMode: number;
  deltaY: number;
  at: number;
}

function wholeMultiple(delta: number, step: number): boolean {
  if (!(step > 0)) return false;
  const ratio = Math.abs(delta) / step;
  return ratio >= 0.999 && Math.abs(ratio - Math.round(ratio)) <= 0.001;
}

export class SmoothWheel {
  private lastSmoothAt = Number.NEGATIVE_INFINITY;
  private position: number | null = null;
  private landedOn: number | null = null;

  // Whether an event counts as smooth, with `lines` lines per notch.
  isSmooth(sample: WheelSample, lines: number, devicePixelRatio: number): boolean {
    const { deltaMode, deltaY, at } = sample;
    const scrolling = (deltaMode === DOM_DELTA_PIXEL || deltaMode === DOM_DELTA_PAGE) && deltaY !== 0;
    let smooth = scrolling && at - this.lastSmoothAt <= SMOOTH_RUN_MS;
    if (!smooth) {
      if (deltaMode === DOM_DELTA_PAGE) smooth = deltaY !== 0 && !Number.isInteger(deltaY);
      else if (deltaMode === DOM_DELTA_PIXEL && deltaY !== 0) {
        if (lines === 0 || lines === WHEEL_PAGE_SETTING) smooth = true;
        else {
          const step = (lines * 100) / 3;
          smooth = !wholeMultiple(deltaY, step) && !wholeMultiple(deltaY, step / (devicePixelRatio || 1));
        }
      }
    }
    if (smooth) this.lastSmoothAt = at;
    return smooth;
  }

  // The line to scroll to after a smooth event, given the real top line and the scrollback.
  scroll(sample: WheelSample, rows: number, topLine: number, lastLine: number): number {
    const lines = sample.deltaMode === DOM_DELTA_PAGE ? sample.deltaY * rows : sample.deltaY / PIXELS_PER_LINE;
    if (this.position === null || this.landedOn !== topLine) this.position = topLine;
    this.position = Math.min(lastLine, Math.max(0, this.position + lines));
    this.landedOn = Math.round(this.position);
    return this.landedOn;
  }
}
