// The page benchmarks' reference: a bare xterm terminal with the terminal view's options and
// add-ons, fed by the reference server's socket (output in, typed text out).
import '@xterm/xterm/css/xterm.css';
import { Terminal } from '@xterm/xterm';
import { WebglAddon } from '@xterm/addon-webgl';
import { installUnicode } from '../../web/src/terminal/terminal-setup.ts';
import { VIEW_OPTIONS } from '../../web/src/terminal/view-options.ts';
import { DEFAULT_SCHEMES, applyTheme } from '../../web/src/terminal/terminal-theme.ts';

const terminal = new Terminal({
  ...VIEW_OPTIONS,
  cols: Number(new URLSearchParams(location.search).get('cols') ?? 80),
  rows: Number(new URLSearchParams(location.search).get('rows') ?? 24),
});
terminal.open(document.getElementById('terminal')!);
installUnicode(terminal as never);
applyTheme(terminal as never, DEFAULT_SCHEMES.dark, false);
try {
  const webgl = new WebglAddon();
  webgl.onContextLoss(() => webgl.dispose());
  terminal.loadAddon(webgl);
} catch {
  // the DOM renderer draws instead
}

const socket = new WebSocket(new URLSearchParams(location.search).get('socket')!);
socket.binaryType = 'arraybuffer';
socket.onmessage = (event) => terminal.write(new Uint8Array(event.data as ArrayBuffer));
terminal.onData((data) => socket.send(data));
socket.onopen = () => {
  terminal.focus();
  (window as { referenceReady?: boolean }).referenceReady = true;
};
(window as { startStream?: () => void }).startStream = () => socket.send('go');
// What the key bench watches: each render, and the screen's text.
(window as { referenceTerminal?: unknown }).referenceTerminal = {
  onRender: (listener: () => void) => {
    const subscription = terminal.onRender(listener);
    return () => subscription.dispose();
  },
  screen: () => screenText(terminal),
};

function screenText(t: Terminal): string {
  const buffer = t.buffer.active;
  const rows: string[] = [];
  for (let y = 0; y < t.rows; y++) rows.push(buffer.getLine(buffer.baseY + y)?.translateToString(true) ?? '');
  return rows.join('\n');
}
