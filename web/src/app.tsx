// The page's top component. Until the full app shell arrives this is a plain project page: a title
// bar, the project's name with the host's connection state (and the offer to start the host), and
// the window's project with a tab and a terminal view per session, the active one visible. The
// active tab is reported to the host, which keeps it for the project; keys typed before the first
// terminal is ready go to that terminal.

import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { chooseActiveSession } from './active-session.ts';
import type { HostBridge } from './bridge/host-bridge.ts';
import type { PageLink } from './bridge/page-link.ts';
import { EarlyKeys } from './early-keys.ts';
import { HostPrompt, useHostPrompt } from './host-prompt.tsx';
import { PageStats, PAGE_REPORT_MS } from './page-stats.ts';
import { TerminalView } from './terminal/terminal-view.tsx';
import { schemeForTheme } from './terminal/terminal-theme.ts';
import type { WindowTheme } from './prefs/window-theme.ts';
import './project-page.css';

interface ProjectRecord {
  id: string;
  name?: string;
}
interface SessionRecord {
  id: string;
  projectId: string;
  title?: string;
  cwd?: string | null;
}
interface WorkspaceState {
  currentProjectId?: string | null;
  selectedSessionId?: string | null;
  projects?: ProjectRecord[];
  sessions?: SessionRecord[];
  terminalTheme?: { dark?: unknown; light?: unknown } | null;
  syncDebug?: boolean;
}

interface AppProps {
  host: HostBridge;
  link: PageLink;
  // The window theme put on the document at start (the terminals' colours follow it).
  windowTheme: WindowTheme;
}

const windowCommand = (link: PageLink, name: string) => () => void link.call(`__window.${name}`, {}).catch(() => {});

function TitleBar({ link, title }: { link: PageLink; title: string }) {
  const onMouseDown = (event: React.MouseEvent) => {
    if (event.button !== 0 || (event.target as HTMLElement).tagName === 'BUTTON') return;
    if (event.detail === 2) windowCommand(link, 'toggleMaximize')();
    else windowCommand(link, 'startDrag')();
  };
  return (
    <div className="page-titlebar" onMouseDown={onMouseDown}>
      <span className="page-title">{title}</span>
      <button type="button" title="Minimise" onClick={windowCommand(link, 'minimize')}>
        {'\u2013'}
      </button>
      <button type="button" title="Maximise" onClick={windowCommand(link, 'toggleMaximize')}>
        {'\u25a1'}
      </button>
      <button type="button" className="page-close" title="Close" onClick={windowCommand(link, 'close')}>
        {'\u2715'}
      </button>
    </div>
  );
}

export function App({ host, link, windowTheme }: AppProps) {
  const [hostState, setHostState] = useState('connecting');
  const [state, setState] = useState<WorkspaceState | null>(null);
  // The tab the user picked last, or the terminal the page made last.
  const [chosen, setChosen] = useState<string | null>(null);
  // The tab this page last showed in each project.
  const remembered = useRef(new Map<string, string>());
  // The active session last reported to the host (undefined: none yet).
  const reported = useRef<string | null | undefined>(undefined);
  const creating = useRef(false);
  // Test builds only: a pane remounted on demand, or one shown for any session id.
  const [mountKeys, setMountKeys] = useState<Record<string, number>>({});
  const [extraPane, setExtraPane] = useState<string | null>(null);
  const paneReported = useRef(new Set<string>());

  useEffect(() => {
    if (!__PELLORA_TEST__) return;
    const scope = globalThis as { __pelloraTest?: Record<string, unknown> };
    scope.__pelloraTest ??= {};
    scope.__pelloraTest.remount = (sessionId: string) =>
      setMountKeys((keys) => ({ ...keys, [sessionId]: (keys[sessionId] ?? 0) + 1 }));
    scope.__pelloraTest.showPane = (sessionId: string | null) => setExtraPane(sessionId);
  }, []);

  // The host's connection, and the workspace while it is connected.
  useEffect(() => {
    const show = (status: { state?: unknown } | null) => {
      if (status && typeof status.state === 'string') setHostState(status.state);
    };
    const off = host.onHostConnection(show);
    host.hostConnection().then(show, () => {});
    return off;
  }, [host]);
  useEffect(() => {
    if (hostState !== 'connected') return undefined;
    let live = true;
    const off = host.onState((record) => setState(record as WorkspaceState));
    host.getState().then(
      (record) => live && setState(record as WorkspaceState),
      () => {},
    );
    return () => {
      live = false;
      off();
    };
  }, [host, hostState]);

  const projectId = state?.currentProjectId ?? null;
  const project = state?.projects?.find((p) => p.id === projectId) ?? null;
  const sessions = useMemo(
    () => (state?.sessions ?? []).filter((s) => s.projectId === projectId),
    [state, projectId],
  );
  const shown = chooseActiveSession({
    picked: chosen,
    remembered: (projectId && remembered.current.get(projectId)) || null,
    selected: state?.selectedSessionId ?? null,
    tabs: sessions.map((s) => s.id),
  });
  const shownRef = useRef(shown);
  shownRef.current = shown;

  // The shown tab is remembered for its project and reported to the host as this window's active
  // session (the host keeps it as the project's selected session and recalls its pending notice).
  useEffect(() => {
    if (!state) return;
    const projects = new Set((state.projects ?? []).map((p) => p.id));
    for (const id of remembered.current.keys()) if (!projects.has(id)) remembered.current.delete(id);
    if (projectId && shown) remembered.current.set(projectId, shown);
    if (hostState !== 'connected' || reported.current === shown) return;
    reported.current = shown;
    host.setActiveSession(shown).catch(() => {});
  }, [host, hostState, state, projectId, shown]);

  const prompt = useHostPrompt(host.startHost, hostState, !state);

  // Keys typed before the first terminal is ready, unless the page is asking whether to start the host.
  const askingRef = useRef(false);
  askingRef.current = prompt.kind !== null && prompt.pending === null;
  const earlyKeys = useMemo(() => new EarlyKeys(() => !askingRef.current), []);
  useEffect(() => {
    window.addEventListener('keydown', earlyKeys.keydown, true);
    return () => window.removeEventListener('keydown', earlyKeys.keydown, true);
  }, [earlyKeys]);

  const newTerminal = useCallback(() => {
    if (!projectId) return;
    host.createSession(projectId, null).then(
      (session) => {
        const id = (session as { id?: unknown } | null)?.id;
        if (typeof id === 'string') setChosen(id);
      },
      (error: unknown) => host.logDebug(`page could not create a terminal: ${String(error)}`),
    );
  }, [host, projectId]);

  // A project without a session gets one, so the window always shows a terminal.
  useEffect(() => {
    if (hostState !== 'connected' || !state || !projectId || sessions.length > 0 || creating.current) return;
    creating.current = true;
    host
      .createSession(projectId, null)
      .then(
        (session) => {
          const id = (session as { id?: unknown } | null)?.id;
          if (typeof id === 'string') setChosen(id);
        },
        (error: unknown) => host.logDebug(`page could not create a terminal: ${String(error)}`),
      )
      .finally(() => {
        creating.current = false;
      });
  }, [host, hostState, state, projectId, sessions.length]);

  // The running report on the shown session's output and key echoes.
  useEffect(() => {
    if (!shown) return undefined;
    const stats = new PageStats();
    const offData = host.onData((sessionId, data) => {
      if (sessionId === shown && typeof data === 'string') stats.output(data);
    });
    const onKey = (event: KeyboardEvent) => {
      if (event.metaKey || (event.ctrlKey && event.key.length !== 1)) return;
      if (event.key.length === 1 || event.key === 'Enter' || event.key === 'Backspace' || event.key === 'Tab') {
        stats.keyDown();
      }
    };
    window.addEventListener('keydown', onKey, true);
    const timer = setInterval(() => {
      const line = stats.report(shown);
      if (line) host.logDebug(line);
    }, PAGE_REPORT_MS);
    return () => {
      offData();
      window.removeEventListener('keydown', onKey, true);
      clearInterval(timer);
    };
  }, [host, shown]);

  // Ctrl+Shift+F5 restarts the app; the host and its sessions stay.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.ctrlKey && event.shiftKey && event.key === 'F5') {
        event.preventDefault();
        event.stopPropagation();
        link.call('restart_ui', {}).catch((error: unknown) => host.logDebug(`page restart failed: ${String(error)}`));
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [host, link]);

  const onReplayed = useCallback(
    (sessionId: string) => {
      if (!earlyKeys.done && sessionId === shownRef.current) {
        window.removeEventListener('keydown', earlyKeys.keydown, true);
        const typed = earlyKeys.take();
        if (typed) host.write(sessionId, typed);
      }
      if (paneReported.current.has(sessionId)) return;
      paneReported.current.add(sessionId);
      host.logDebug(`page pane label=${link.label} session=${sessionId}`);
    },
    [host, link, earlyKeys],
  );

  const scheme = schemeForTheme(state?.terminalTheme, windowTheme);
  return (
    <div className="project-page">
      <TitleBar link={link} title={project?.name ? `${project.name} \u2013 Pellora` : 'Pellora'} />
      <div className="page-status">
        {project?.name ? (
          <>
            <span className="page-project">{project.name}</span> ·{' '}
          </>
        ) : null}
        host: <span id="host-state">{hostState}</span>
      </div>
      <HostPrompt model={prompt} />
      {!state && hostState !== 'connecting' ? (
        <div className="project-bar" aria-busy="true">
          <span className="skeleton-pill page-skeleton-tab" />
          <span className="skeleton-pill page-skeleton-tab" />
        </div>
      ) : null}
      {project ? (
        <div className="project-bar">
          <span className="project-name">{project.name}</span>
          <div className="terminal-tabs" role="tablist">
            {sessions.map((s, i) => (
              <button
                key={s.id}
                type="button"
                role="tab"
                className={`terminal-tab${s.id === shown ? ' is-active' : ''}`}
                aria-selected={s.id === shown}
                data-session-id={s.id}
                onClick={() => setChosen(s.id)}
              >
                {s.title || `Terminal ${i + 1}`}
              </button>
            ))}
          </div>
          <button type="button" className="new-terminal" onClick={newTerminal}>
            New terminal
          </button>
        </div>
      ) : null}
      <div className="terminal-stack">
        {!state && hostState === 'connecting' ? (
          <div className="page-waiting" aria-busy="true">
            Starting Pellora{'\u2026'}
          </div>
        ) : state && project && sessions.length === 0 ? (
          <div className="replay-overlay" aria-busy="true" style={{ '--terminal-bg': scheme.background } as CSSProperties}>
            <div className="replay-spinner" />
            <span>{'Loading terminal\u2026'}</span>
          </div>
        ) : null}
        {extraPane && !sessions.some((s) => s.id === extraPane) ? (
          <TerminalView
            key={`extra-${extraPane}`}
            host={host}
            sessionId={extraPane}
            cwd={null}
            visible
            active
            claimOnActivate
            pathLinks={false}
            highContrast={false}
            scheme={scheme}
            syncDebug={!!state?.syncDebug}
          />
        ) : null}
        {sessions.map((s) => (
          <TerminalView
            key={`${s.id}#${mountKeys[s.id] ?? 0}`}
            host={host}
            sessionId={s.id}
            cwd={s.cwd ?? null}
            visible={s.id === shown && !extraPane}
            active={s.id === shown && !extraPane}
            claimOnActivate
            pathLinks={false}
            highContrast={false}
            scheme={scheme}
            syncDebug={!!state?.syncDebug}
            onReplayed={onReplayed}
          />
        ))}
      </div>
    </div>
  );
}
