// The pane that shows one session: an xterm.js terminal bound to the session for as long as the
// pane is mounted (see pane-controller.ts for what it does).

import '@xterm/xterm/css/xterm.css';
import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import type { HostPort } from './host-port.ts';
import { PaneController, type PaneInputs, type PaneSeams } from './pane-controller.ts';
import type { ScrollEndState } from './scroll-end.ts';
import { registerTestPane } from './test-hooks.ts';

export interface TerminalViewProps extends PaneInputs {
  host: HostPort;
  seams?: PaneSeams;
}

export function TerminalView(props: TerminalViewProps) {
  const paneRef = useRef<HTMLDivElement>(null);
  const mountRef = useRef<HTMLDivElement>(null);
  const controllerRef = useRef<PaneController | null>(null);
  const inputsRef = useRef<PaneInputs>(props);
  inputsRef.current = props;
  const [loading, setLoading] = useState(true);
  const [scrollEnd, setScrollEnd] = useState<ScrollEndState>({ offered: false, idle: false });
  const { sessionId, host, seams } = props;

  useEffect(() => {
    const pane = paneRef.current;
    const mountPoint = mountRef.current;
    if (!pane || !mountPoint) return undefined;
    const controller = new PaneController(host, pane, mountPoint, inputsRef.current, setLoading, seams, setScrollEnd);
    controllerRef.current = controller;
    const unregister = registerTestPane(sessionId, controller);
    return () => {
      unregister();
      controllerRef.current = null;
      controller.dispose();
    };
    // One terminal per mounted session and host; every other prop reaches it through update().
  }, [sessionId, host]);

  useLayoutEffect(() => {
    controllerRef.current?.update(props);
  });

  const className = ['terminal-pane', props.visible ? 'is-visible' : '', props.active ? 'is-active' : '']
    .filter(Boolean)
    .join(' ');
  const style = { '--terminal-bg': props.scheme.background } as CSSProperties;
  return (
    <div ref={paneRef} className={className} style={style} data-session-id={sessionId}>
      <div ref={mountRef} className="terminal-host" />
      <button
        type="button"
        className={['terminal-scroll-end', !scrollEnd.offered || loading ? 'is-hidden' : '', scrollEnd.idle ? 'is-idle' : '']
          .filter(Boolean)
          .join(' ')}
        aria-label="Jump to the end of the terminal"
        title="Jump to the end"
        tabIndex={-1}
        onPointerDown={(event) => event.preventDefault()}
        onMouseDown={(event) => event.preventDefault()}
        onClick={() => controllerRef.current?.scrollToEnd()}
      >
        ↓
      </button>
      {loading ? (
        <div className="replay-overlay">
          <div className="replay-spinner" />
          <span>Loading terminal…</span>
        </div>
      ) : null}
    </div>
  );
}
