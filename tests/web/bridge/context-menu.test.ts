// @vitest-environment jsdom
// The page's own context menu is suppressed everywhere except on fields where text is edited.
import { describe, expect, it } from 'vitest';
import { suppressContextMenu } from '../../../web/src/context-menu.ts';

suppressContextMenu(document);

const CASES: [html: string, allowed: boolean][] = [
  ['<textarea></textarea>', true],
  ['<input>', true],
  ...['text', 'search', 'url', 'email', 'password', 'number', 'tel', 'TEXT'].map((t): [string, boolean] => [`<input type="${t}">`, true]),
  ...['checkbox', 'button', 'range', 'file'].map((t): [string, boolean] => [`<input type="${t}">`, false]),
  ['<div contenteditable="true"><span id="t">x</span></div>', true],
  ['<div contenteditable=""></div>', true],
  ['<div contenteditable="false"></div>', false],
  ['<div contenteditable="true"><p contenteditable="false"><span id="t">x</span></p></div>', false],
  ['<div></div>', false],
  ['<button>b</button>', false],
];

describe('context menu', () => {
  it.each(CASES)('%s: allowed %s', (html, allowed) => {
    document.body.innerHTML = html;
    const target = document.getElementById('t') ?? document.body.firstElementChild!;
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    expect(!event.defaultPrevented).toBe(allowed);
  });
});
