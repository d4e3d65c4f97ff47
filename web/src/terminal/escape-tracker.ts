// Tracks whether the output written so far ends inside an escape sequence. It reads UTF-16 code
// units and follows the terminal parser's states closely enough to tell "ground" from the rest.

export type EscapeState = 'ground' | 'escape' | 'intermediate' | 'csi' | 'string' | 'stringEscape';

const ESC = 0x1b;
const BEL = 0x07;
const CAN = 0x18;
const SUB = 0x1a;
const CSI8 = 0x9b;
const ST8 = 0x9c;

function isStringStart8(unit: number): boolean {
  return unit === 0x90 || unit === 0x98 || unit === 0x9d || unit === 0x9e || unit === 0x9f;
}

// "P" (DCS), "X" (SOS), "]" (OSC), "^" (PM), "_" (APC).
function isStringIntroducer(unit: number): boolean {
  return unit === 0x50 || unit === 0x58 || unit === 0x5d || unit === 0x5e || unit === 0x5f;
}

function afterEscape(unit: number): EscapeState {
  if (unit === 0x5b) return 'csi';
  if (isStringIntroducer(unit)) return 'string';
  if (unit >= 0x20 && unit <= 0x2f) return 'intermediate';
  if (unit === ESC) return 'escape';
  if (unit >= 0x20) return 'ground';
  return 'escape';
}

export class EscapeTracker {
  state: EscapeState = 'ground';

  get open(): boolean {
    return this.state !== 'ground';
  }

  reset(): void {
    this.state = 'ground';
  }

  feed(data: string): void {
    let state = this.state;
    for (let i = 0; i < data.length; i++) {
      const unit = data.charCodeAt(i);
      if (unit === CAN || unit === SUB) {
        state = 'ground';
        continue;
      }
      switch (state) {
        case 'ground':
          if (unit === ESC) state = 'escape';
          else if (unit === CSI8) state = 'csi';
          else if (isStringStart8(unit)) state = 'string';
          break;
        case 'escape':
          state = afterEscape(unit);
          break;
        case 'intermediate':
          if (unit === ESC) state = 'escape';
          else if (unit >= 0x30 && unit <= 0x7e) state = 'ground';
          break;
        case 'csi':
          if (unit === ESC) state = 'escape';
          else if (unit >= 0x40 && unit <= 0x7e) state = 'ground';
          break;
        case 'string':
          if (unit === BEL || unit === ST8) state = 'ground';
          else if (unit === ESC) state = 'stringEscape';
          break;
        case 'stringEscape':
          state = unit === 0x5c ? 'ground' : afterEscape(unit);
          break;
      }
    }
    this.state = state;
  }
}
