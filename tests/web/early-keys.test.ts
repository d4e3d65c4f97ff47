// @vitest-environment jsdom
// Keys typed before the first terminal is ready: the bytes a terminal sends for each, and what the
// keeper takes (not keys meant for the page's controls, nothing while it does not accept, nothing
// once it has handed its keys over).
import { afterEach, describe, expect, it } from 'vitest';
import { EarlyKeys, keyInput, type KeyLike } from '../../web/src/early-keys.ts';

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: k,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe('key input', () => {
  it.each([
    [key('a'), 'a'],
    [key('A', { shiftKey: true }), 'A'],
    [key('$', { shiftKey: true }), '$'],
    [key('é'), 'é'],
    [key('😀'), '😀'],
    [key(' '), ' '],
    [key('Enter'), '\r'],
    [key('Backspace'), '\x7f'],
    [key('Tab'), '\t'],
    [key('Tab', { shiftKey: true }), '\x1b[Z'],
    [key('Escape'), '\x1b'],
    [key('ArrowUp'), '\x1b[A'],
    [key('ArrowLeft'), '\x1b[D'],
    [key('Home'), '\x1b[H'],
    [key('Delete'), '\x1b[3~'],
    [key('PageDown'), '\x1b[6~'],
    [key('c', { ctrlKey: true }), '\x03'],
    [key('D', { ctrlKey: true }), '\x04'],
    [key('[', { ctrlKey: true }), '\x1b'],
    [key(' ', { ctrlKey: true }), '\x00'],
    [key('Backspace', { ctrlKey: true }), '\x08'],
    [key('b', { altKey: true }), '\x1bb'],
    [key('Enter', { altKey: true }), '\x1b\r'],
    [key('@', { ctrlKey: true, altKey: true }), '@'],
    [key('C', { ctrlKey: true, shiftKey: true }), null],
    [key('F5', { ctrlKey: true, shiftKey: true }), null],
    [key('F1'), null],
    [key('Shift', { shiftKey: true }), null],
    [key('ArrowUp', { shiftKey: true }), null],
    [key('v', { metaKey: true }), null],
    [key('a', { isComposing: true }), null],
    [key('Dead'), null],
  ])('%j sends %j', (event, bytes) => {
    expect(keyInput(event)).toBe(bytes);
  });
});

describe('early keys', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  const press = (target: EventTarget, k: string, mods: Partial<KeyLike> = {}) => {
    const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...mods });
    target.dispatchEvent(event);
    return event;
  };

  it('keeps what is typed at the page, never what a control of the page takes, and stops once handed over', () => {
    let accepting = false;
    const keys = new EarlyKeys(() => accepting);
    window.addEventListener('keydown', keys.keydown, true);
    const button = document.createElement('button');
    const field = document.createElement('input');
    const terminalInput = document.createElement('textarea');
    document.body.append(button, field, terminalInput);
    try {
      expect(press(document.body, 'x').defaultPrevented).toBe(false);
      accepting = true;
      const typed = press(document.body, 'l');
      expect(typed.defaultPrevented).toBe(true);
      press(document.body, 's');
      press(document.body, 'F2');
      press(button, 'Enter');
      press(field, 'q');
      press(terminalInput, 'q');
      button.disabled = true;
      press(button, 'Tab');
      press(document.body, 'Enter');
      expect(keys.done).toBe(false);
      expect(keys.take()).toBe('ls\t\r');
      expect(keys.done).toBe(true);
      expect(press(document.body, 'z').defaultPrevented).toBe(false);
      expect(keys.take()).toBe('');
    } finally {
      window.removeEventListener('keydown', keys.keydown, true);
    }
  });
});
