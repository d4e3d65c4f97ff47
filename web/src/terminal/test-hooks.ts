// Test builds expose each mounted pane on `window.__pelloraTest.panes` (its text, applied
// offset, grid, font size, what was written to it and when it draws); release builds leave this
// out entirely.

import type { PaneController } from './pane-controller.ts';

export interface TestPane {
  text(): string;
  appliedUpTo(): number;
  grid(): { cols: number; rows: number };
  fontSize(): number;
  loading(): boolean;
  feed(data: string): void;
  // Everything queued for the terminal since the pane mounted, in order.
  written(): string;
  // Calls `listener` after each time the terminal draws; returns the unsubscribe.
  onRender(listener: () => void): () => void;
}

function paneText(controller: PaneController): string {
  const buffer = controller.terminal.buffer.active;
  const lines: string[] = [];
  for (let y = 0; y < buffer.length; y++) {
    const line = buffer.getLine(y);
    if (!line) continue;
    const text = line.translateToString(true);
    if (line.isWrapped && lines.length > 0) lines[lines.length - 1] += text;
    else lines.push(text);
  }
  return lines.join('\n');
}

export function registerTestPane(sessionId: string, controller: PaneController): () => void {
  if (!__PELLORA_TEST__) return () => {};
  const scope = globalThis as { __pelloraTest?: { panes?: Record<string, TestPane> } };
  scope.__pelloraTest ??= {};
  const panes = (scope.__pelloraTest.panes ??= {});
  const written: string[] = [];
  const write = controller.queue.write.bind(controller.queue);
  controller.queue.write = (data, done) => {
    written.push(data);
    write(data, done);
  };
  const pane: TestPane = {
    text: () => paneText(controller),
    appliedUpTo: () => controller.attachment.appliedUpTo,
    grid: () => ({ cols: controller.terminal.cols, rows: controller.terminal.rows }),
    fontSize: () => controller.fontSize,
    loading: () => controller.isLoading,
    feed: (data) => controller.terminal.input(data, true),
    written: () => written.join(''),
    onRender: (listener) => {
      const subscription = controller.terminal.onRender(() => listener());
      return () => subscription.dispose();
    },
  };
  panes[sessionId] = pane;
  return () => {
    if (panes[sessionId] === pane) delete panes[sessionId];
  };
}
