// Which DEC private modes the program has set or reset, in the order of their last change, so
// that a serialised screen can put them back. It listens to the parser and consumes nothing.

import type { QueueDisposable, QueueTerminal } from './queue-terminal.ts';

export interface ModeEntry {
  mode: number;
  on: boolean;
}

const TRACKED = new Set([1, 6, 7, 9, 25, 45, 66, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 1016, 2004]);
const ALTERNATE = new Set([47, 1047, 1049]);
const ON_BY_DEFAULT = new Set([7, 25]);

export class ModeTracker {
  private list: ModeEntry[] = [];
  private readonly handlers: QueueDisposable[];

  constructor(terminal: QueueTerminal) {
    const parser = terminal.parser;
    this.handlers = [
      parser.registerCsiHandler({ prefix: '?', final: 'h' }, (params) => this.change(params, true)),
      parser.registerCsiHandler({ prefix: '?', final: 'l' }, (params) => this.change(params, false)),
      parser.registerCsiHandler({ intermediates: '!', final: 'p' }, () => this.clear()),
      parser.registerEscHandler({ final: 'c' }, () => this.clear()),
    ];
  }

  get entries(): readonly ModeEntry[] {
    return this.list;
  }

  dispose(): void {
    for (const handler of this.handlers) handler.dispose();
    this.list = [];
  }

  // ESC [ ? <mode> h/l for every entry, in order, leaving out the alternate screen and entries at
  // their default state until something has been emitted.
  preamble(): string {
    let text = '';
    for (const { mode, on } of this.list) {
      if (ALTERNATE.has(mode)) continue;
      if (text === '' && on === ON_BY_DEFAULT.has(mode)) continue;
      text += `\x1b[?${mode}${on ? 'h' : 'l'}`;
    }
    return text;
  }

  private change(params: (number | number[])[], on: boolean): boolean {
    for (const param of params) {
      const mode = typeof param === 'number' ? param : param[0];
      if (mode === undefined) continue;
      if (ALTERNATE.has(mode)) {
        this.list = this.list.filter((entry) => !ALTERNATE.has(entry.mode));
      } else if (TRACKED.has(mode)) {
        this.list = this.list.filter((entry) => entry.mode !== mode);
      } else {
        continue;
      }
      this.list.push({ mode, on });
    }
    return false;
  }

  private clear(): boolean {
    this.list = [];
    return false;
  }
}
