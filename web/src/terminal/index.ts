// What the page shell uses of the terminal side.
export { TerminalView, type TerminalViewProps } from './terminal-view.tsx';
export type { KeyboardHandle, PaneInputs, PaneSeams } from './pane-controller.ts';
export { ZOOM_SETTLED_EVENT } from './pane-controller.ts';
export type { HostPort, AttachReply, StreamPosition } from './host-port.ts';
export { DEFAULT_SCHEMES, applyTheme, schemeForTheme, type Scheme, type SchemeMode } from './terminal-theme.ts';
export { initialGridEstimate } from './grid-fit.ts';
export { snapshotCache } from './snapshot-cache.ts';
export { pasteText } from './input-policy.ts';
export type { PreviewProvider, TabPreview, PreviewRun } from './tab-preview.ts';
