// Keys typed before the page's first terminal can take them: while the host starts, while the first
// session is made and while its view loads, no terminal has the keyboard. They are kept here as the
// bytes a terminal would send for them and handed to that first terminal once it is ready.

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  isComposing?: boolean;
}

const NAMED: Readonly<Record<string, string>> = {
  Enter: '\r',
  Backspace: '\x7f',
  Tab: '\t',
  Escape: '\x1b',
  ArrowUp: '\x1b[A',
  ArrowDown: '\x1b[B',
  ArrowRight: '\x1b[C',
  ArrowLeft: '\x1b[D',
  Home: '\x1b[H',
  End: '\x1b[F',
  Insert: '\x1b[2~',
  Delete: '\x1b[3~',
  PageUp: '\x1b[5~',
  PageDown: '\x1b[6~',
};

// Ctrl with these keys gives the control bytes past the letters.
const CONTROL_PUNCTUATION: Readonly<Record<string, string>> = {
  ' ': '\x00',
  '@': '\x00',
  '[': '\x1b',
  '\\': '\x1c',
  ']': '\x1d',
  '^': '\x1e',
  _: '\x1f',
};

const isCharacter = (key: string) => [...key].length === 1;

// The bytes a terminal sends for a key press in its default modes, or null for a key it has no
// plain meaning for (function keys, modified arrows, shortcuts with Meta or Ctrl+Shift).
export function keyInput(event: KeyLike): string | null {
  const { key, ctrlKey, altKey, shiftKey, metaKey } = event;
  if (event.isComposing || metaKey) return null;
  if (ctrlKey && altKey) return isCharacter(key) ? key : null; // AltGr
  if (ctrlKey) {
    if (shiftKey) return null;
    if (/^[a-z]$/i.test(key)) return String.fromCharCode(key.toLowerCase().charCodeAt(0) - 96);
    if (key === 'Backspace') return '\x08';
    return CONTROL_PUNCTUATION[key] ?? null;
  }
  if (isCharacter(key)) return altKey ? `\x1b${key}` : key;
  if (key === 'Tab' && shiftKey) return altKey ? null : '\x1b[Z';
  const named = NAMED[key];
  if (named === undefined) return null;
  if (key === 'Enter' || key === 'Backspace' || key === 'Escape') return altKey ? `\x1b${named}` : named;
  return altKey || shiftKey ? null : named;
}

// Where a key belongs to a control of the page rather than to the terminal.
function keyForControl(target: EventTarget | null): boolean {
  const element = target as (HTMLElement & { disabled?: boolean }) | null;
  if (!element || typeof element.tagName !== 'string') return false;
  const tag = element.tagName.toLowerCase();
  if (tag === 'input' || tag === 'textarea' || tag === 'select') return true;
  if (tag === 'button') return !element.disabled;
  return element.isContentEditable === true;
}

export class EarlyKeys {
  private text = '';
  private handedOver = false;

  // `accepting` tells whether keys typed now are meant for the first terminal (not while the page
  // asks the user whether to start the host).
  constructor(private readonly accepting: () => boolean) {}

  // A keydown listener for the window (capture phase).
  readonly keydown = (event: KeyboardEvent): void => {
    if (this.handedOver || event.defaultPrevented || !this.accepting() || keyForControl(event.target)) return;
    const data = keyInput(event);
    if (data === null) return;
    event.preventDefault();
    this.text += data;
  };

  get done(): boolean {
    return this.handedOver;
  }

  // The keys kept so far; after this nothing more is kept.
  take(): string {
    this.handedOver = true;
    const text = this.text;
    this.text = '';
    return text;
  }
}
