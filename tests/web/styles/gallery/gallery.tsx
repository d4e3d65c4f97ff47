// A test-only page: the page's components in their states, styled by the page's stylesheet, driven
// by stylesheet_in_chromium.mjs through `window.gallery`.
import '@xterm/xterm/css/xterm.css';
import '../../../../web/src/styles/index.css';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import { useState, type CSSProperties } from 'react';
import { BrandMark, LineIcon } from '../../../../web/src/chrome/icons.tsx';
import { connectedDevices, NO_DEVICES_CONNECTED } from '../../../../web/src/chrome/connected-devices.ts';
import { FULLSCREEN_HINT } from '../../../../web/src/chrome/fullscreen.ts';
import { MISSING_FOLDER, persistenceAction } from '../../../../web/src/chrome/project-labels.ts';
import { applyWindowTheme, THEME_OPTIONS, type WindowTheme } from '../../../../web/src/prefs/window-theme.ts';

type View = 'shell' | 'dialogs';

const Plus = () => <LineIcon><path d="M12 5v14M5 12h14" /></LineIcon>;
const Folder = () => <LineIcon><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" /></LineIcon>;
const Close = () => <LineIcon><path d="M6 6l12 12M18 6L6 18" /></LineIcon>;
const Check = () => <LineIcon><path d="M5 12.5l4.5 4.5L19 7.5" /></LineIcon>;
const Chevron = () => <LineIcon><path d="M6 9l6 6 6-6" /></LineIcon>;

const devices = connectedDevices(
  [
    { id: 'p', name: 'Phone', online: true, viewingSessionIds: ['s1'] },
    { id: 't', name: 'Tablet', online: true, viewingSessionIds: [] },
  ],
  ['s1', 's2'],
);

function TerminalText({ lines }: { lines: [string, string][] }) {
  return (
    <pre className="gallery-terminal-text">
      {lines.map(([colour, text], i) => <div key={i} style={{ color: colour }}>{text}</div>)}
    </pre>
  );
}

function Shell() {
  const saved = persistenceAction(true);
  return (
    <div className="app-shell">
      <header className="titlebar">
        <BrandMark />
        <span className="window-title">pellora-site</span>
        <div className="titlebar-actions">
          <button className="project-persistence-action is-saved">{saved.short}</button>
          <span className="host-online"><span className="host-online-label">Online</span></span>
          <span className="host-online is-starting"><span className="host-online-label">Starting</span><span className="remote-registration-inline" /></span>
          <button className="title-action"><Plus /> New terminal</button>
          <button className="icon-button has-warning" aria-label="Firewall"><LineIcon><path d="M12 3l8 4v5c0 5-3.5 8-8 9-4.5-1-8-4-8-9V7z" /></LineIcon></button>
        </div>
        <div className="window-controls">
          <button className="window-control is-minimize" aria-label="Minimise"><LineIcon><path d="M6 12h12" /></LineIcon></button>
          <button className="window-control is-maximize" aria-label="Maximise"><LineIcon><path d="M7 7h10v10H7z" /></LineIcon></button>
          <button className="window-control is-close" aria-label="Close"><Close /></button>
        </div>
      </header>
      <div className="workspace">
        <aside className="sidebar">
          <div className="sidebar-heading">Projects <button className="icon-button small" aria-label="New project"><Plus /></button></div>
          <ul className="project-list">
            <li className="project-item active" data-saved="true">
              <span className="project-icon"><Folder /><span className="project-look-here">2</span></span>
              <span className="project-copy"><span>pellora-site</span><small className="is-active">2 terminals running</small></span>
              <span className="project-item-actions"><button className="icon-button small" aria-label="More"><Chevron /></button></span>
            </li>
            <li className="project-item" data-saved="false">
              <span className="project-icon"><Folder /></span>
              <span className="project-copy"><span>scratch</span><small>~/scratch</small></span>
            </li>
            <li className="project-item has-missing-folder" data-saved="true" title={MISSING_FOLDER.title}>
              <span className="project-icon"><Folder /></span>
              <span className="project-copy"><span>old-api</span><small>~/src/old-api</small></span>
              <span className="project-warning"><LineIcon><path d="M12 4l9 16H3zM12 10v4M12 17v.01" /></LineIcon></span>
            </li>
            <li className="project-item is-leaving" data-saved="true">
              <span className="project-icon"><Folder /></span>
              <span className="project-copy"><span>going</span></span>
            </li>
            <li className="project-item is-skeleton"><span className="skeleton-square" /><span className="skeleton-stack"><span className="skeleton-bar" /></span></li>
          </ul>
          <button className="new-project"><Plus /> New project</button>
          <div className="sidebar-footer"><button className="icon-button" aria-label="Settings"><LineIcon><circle cx="12" cy="12" r="3" /></LineIcon></button></div>
        </aside>
        <section className="terminal-workspace">
          <div className="tabbar">
            <div className="tabs-viewport is-clipped-end">
              <span className="tab-overflow-badge is-after is-completed">3</span>
              <div className="tabs" role="tablist">
                <div className="terminal-tab active" role="tab" aria-selected="true">
                  <span className="tab-status-dot is-running" />
                  <span className="terminal-tab-label">bash</span>
                  <button className="tab-close" aria-label="Close tab"><Close /></button>
                  <span className="tab-progress" style={{ '--tab-fill': '40%' } as CSSProperties} />
                </div>
                <div className="terminal-tab" role="tab">
                  <span className="tab-status-dot is-completed" />
                  <span className="terminal-tab-label">npm test</span>
                  <button className="tab-close" aria-label="Close tab"><Close /></button>
                  <span className="tab-progress is-pulse"><span className="tab-progress-pulse" /></span>
                </div>
                <div className="terminal-tab is-split split-first is-split-selected" role="tab">
                  <span className="tab-status-dot is-idle" /><span className="terminal-tab-label">server</span>
                  <button className="tab-close" aria-label="Close tab"><Close /></button>
                </div>
                <div className="terminal-tab is-split split-second is-split-selected" role="tab">
                  <span className="tab-status-dot is-error" /><span className="terminal-tab-label">logs</span>
                  <button className="tab-close" aria-label="Close tab"><Close /></button>
                </div>
                <div className="add-tab-group">
                  <button className="add-tab" aria-label="New terminal"><Plus /></button>
                  <button className="add-tab-caret" aria-label="Shells"><Chevron /></button>
                </div>
              </div>
            </div>
          </div>
          <div className="terminal-stack">
            <div className="terminal-surface is-visible is-split side-by-side split-pane-0 is-active is-input-glow">
              <div className="terminal-pane is-visible">
                <TerminalText lines={[['#5FD6BF', 'me@pc:~/pellora-site$ npm run build'], ['#d0d0d0', 'vite building for production...'], ['#2E9BFF', '✓ 42 modules transformed.'], ['#d0d0d0', 'me@pc:~/pellora-site$ ']]} />
              </div>
              <div className="terminal-find-bar"><input className="terminal-find-input" defaultValue="modules" /><span className="terminal-find-count">1/3</span></div>
              <button className="terminal-scroll-end" aria-label="Scroll to end"><Chevron /></button>
            </div>
            <div className="terminal-surface is-visible is-split side-by-side split-pane-1 is-inactive is-file-drop-target">
              <div className="terminal-pane is-visible">
                <TerminalText lines={[['#d0d0d0', '$ tail -f server.log'], ['#FF6961', 'error: port 8080 in use'], ['#d0d0d0', 'retrying on 8081']]} />
              </div>
              <div className="replay-overlay" style={{ inset: 'auto 0 0 0', height: '40%' }}><span className="replay-spinner" /></div>
              <div className="split-mini-toolbar"><button className="split-toolbar-button is-active" aria-pressed="true"><Plus /></button></div>
            </div>
            <div className="split-divider side-by-side" />
          </div>
          <footer className="statusbar">
            <span className="statusbar-location">~/pellora-site · {devices.length ? `${devices.length} devices` : NO_DEVICES_CONNECTED}</span>
            <span className="statusbar-devices">
              {devices.map((d) => <span key={d.id} className="statusbar-device" title={d.name}><span className={d.sharesTerminal ? 'device-dot is-shared' : 'device-dot'} /></span>)}
            </span>
          </footer>
        </section>
      </div>
      <div className="completion-notice-stack">
        <div className="completion-notice">
          <button className="completion-notice-button">
            <span className="completion-notice-icon"><Check /></span>
            <span className="completion-notice-copy"><strong>npm test finished</strong><span>pellora-site · ~/pellora-site/packages/web</span></span>
            <span className="completion-notice-duration">1m 12s</span>
          </button>
          <span className="completion-notice-actions">
            <button className="completion-notice-dismiss" aria-label="Dismiss"><Close /></button>
            <button className="completion-notice-seen" aria-label="Seen"><Check /></button>
          </span>
        </div>
        <div className="completion-notice is-exiting">
          <button className="completion-notice-button"><span className="completion-notice-copy"><strong>build finished</strong></span></button>
        </div>
      </div>
      <div className="fullscreen-hint">{FULLSCREEN_HINT}</div>
      <div className="tab-preview" style={{ left: 20, top: 400 }}>
        <div className="tab-preview-thumb"><div className="tab-preview-row">$ ls</div></div>
        <div className="tab-preview-status">Running</div>
      </div>
      <div className="split-menu" style={{ left: 820, top: 400 }}>
        <div className="split-menu-heading compact">Split</div>
        <ul className="split-menu-list"><li><button className="split-menu-item">Side by side</button></li><li className="split-menu-separator" /><li><button className="split-menu-item is-danger">Close split</button></li></ul>
      </div>
      <div className="path-actions-menu" style={{ left: 320, top: 420 }}><div className="path-actions-path">~/pellora-site/src/main.ts</div><button className="path-actions-item">Open</button></div>
      <div className="firewall-panel" style={{ left: -1000, top: 0 }}><div className="firewall-actions"><button className="firewall-dismiss">Not now</button><button className="firewall-allow">Allow</button></div></div>
      <div className="bridge-toast">Bridge on port 3000 is active</div>
      <div className="shell-menu" style={{ left: -1000, top: 0 }}><div className="shell-menu-row"><button className="shell-menu-open">bash</button><span className="shell-keycap">1</span></div></div>
    </div>
  );
}

function Dialogs() {
  const [on, setOn] = useState(true);
  return (
    <div className="app-shell">
      <header className="titlebar"><BrandMark /><span className="window-title">Settings</span></header>
      <div className="workspace"><section className="terminal-workspace"><div className="tabbar" /><div className="terminal-stack" /><footer className="statusbar" /></section></div>
      <div className="modal-backdrop">
        <div className="modal settings-modal" role="dialog">
          <button className="icon-button modal-close" aria-label="Close"><Close /></button>
          <div className="settings-tabs" role="tablist" style={{ '--tab': 1 } as CSSProperties}>
            {['General', 'Appearance', 'Terminal', 'Remote', 'About'].map((name, i) => (
              <button key={name} role="tab" aria-selected={i === 1}>{name}</button>
            ))}
          </div>
          <div className="settings-panel">
            <div className="settings-art"><span className="settings-art-ring is-dashed" /><span className="settings-art-icon"><LineIcon><circle cx="12" cy="12" r="4" /></LineIcon></span><span className="settings-art-emblem is-brand" /></div>
            <div>
              <div className="settings-group-heading">Window</div>
              <div className="settings-group">
                <div className="settings-row">
                  <span>Theme</span>
                  <span className="theme-choice" style={{ '--segment': 2 } as CSSProperties}>
                    {THEME_OPTIONS.map((option, i) => <button key={option.value} aria-pressed={i === 2}>{option.label}</button>)}
                  </span>
                </div>
                <div className="settings-row">
                  <span>Collapse the sidebar automatically<small>Also whenever the window is narrow.</small></span>
                  <label className="settings-toggle"><input type="checkbox" checked={on} onChange={(e) => setOn(e.target.checked)} /><span /></label>
                </div>
                <div className="settings-row">
                  <span>Font</span>
                  <select defaultValue="m"><option value="m">Monospace</option></select>
                </div>
                <div className="settings-row"><span>Reset zoom</span><button className="gallery-press">Reset</button></div>
              </div>
            </div>
            <div className="settings-row remote-access is-open">
              <span>Remote access</span><button className="remote-access-toggle">Details <Chevron /></button>
            </div>
            <div className="relay-form"><input className="relay-token" defaultValue="https://relay.example.net" /><p className="relay-form-error">Enter the relay's https:// address.</p></div>
            <div className="skeleton-stack"><span className="skeleton-bar" /><span className="skeleton-pill" /></div>
            <div className="shell-menu-row"><span className="shell-keycap is-modifier">Ctrl</span><span className="shell-keycap">2</span></div>
            <div className="split-mark"><span className="split-mark-half is-top" /><span className="split-mark-half is-bottom" /><span className="split-mark-bar is-first" /><span className="split-mark-bar is-second" /><span className="split-mark-core" /><span className="split-mark-bloom" /></div>
            <div className="launcher-actions"><button className="launcher-delete">Delete</button><button className="primary">Save</button></div>
          </div>
        </div>
      </div>
    </div>
  );
}

let setView: (view: View) => void = () => {};
function Gallery() {
  const [view, set] = useState<View>('shell');
  setView = set;
  return view === 'shell' ? <Shell /> : <Dialogs />;
}

declare global {
  interface Window {
    gallery: { theme(theme: WindowTheme): void; show(view: View): void; fullscreen(on: boolean): void };
  }
}

window.gallery = {
  theme: (theme) => applyWindowTheme(document, theme),
  show: (view) => flushSync(() => setView(view)),
  fullscreen: (on) => document.querySelector('.app-shell')?.classList.toggle('is-fullscreen', on),
};
applyWindowTheme(document, 'dark');
flushSync(() => createRoot(document.getElementById('root')!).render(<Gallery />));
