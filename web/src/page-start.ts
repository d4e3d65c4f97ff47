// What the page puts in place before its first render: the stored window theme on the document and
// the stored zoom on the web view, so that a window never shows one frame in the wrong theme or size.
import { applyStoredWindowTheme, type WindowTheme } from './prefs/window-theme.ts';
import { readZoom } from './prefs/zoom.ts';

// The window shell's zoom setter: the web view's zoom factor (1 is 100 %).
export type ZoomSetter = (factor: number) => Promise<unknown>;

export interface StartPreferences {
  theme: WindowTheme;
  zoom: number;
}

// The setter of a page link: the window's own command.
export const linkZoomSetter =
  (link: { call(cmd: string, args: unknown): Promise<unknown> }): ZoomSetter =>
  (factor) =>
    link.call('__window.setZoom', { zoom: factor });

export function applyStartPreferences(doc: Document, setZoom: ZoomSetter, view?: Pick<Window, 'matchMedia'>): StartPreferences {
  const theme = applyStoredWindowTheme(doc, view);
  const zoom = readZoom();
  // A web view that cannot zoom shows the page at 100 %; nothing else depends on it.
  try {
    setZoom(zoom / 100).catch(() => {});
  } catch {
    // As above.
  }
  return { theme, zoom };
}
