// The project sidebar's collapse rules: the stored auto-collapse setting, a narrow window closing the
// sidebar and reopening it when widened (unless the user did something meanwhile), and clicks or
// typing closing it while auto-collapse is in effect.
import { readStored, writeStored } from './local-store.ts';

export const SIDEBAR_KEY = 'pellora.desktop.sidebar.v1';
/** A window at most this wide is narrow: the sidebar floats over the workspace. */
export const NARROW_MAX_WIDTH = 900;

export interface SidebarSetting {
  autoCollapse: boolean;
}

export function parseSidebarSetting(text: string | null): SidebarSetting {
  if (text === null) return { autoCollapse: false };
  try {
    const value: unknown = JSON.parse(text);
    const autoCollapse = typeof value === 'object' && value !== null && (value as { autoCollapse?: unknown }).autoCollapse === true;
    return { autoCollapse };
  } catch {
    return { autoCollapse: false };
  }
}

export function readSidebarSetting(): SidebarSetting {
  return parseSidebarSetting(readStored(SIDEBAR_KEY));
}

export function storeSidebarSetting(setting: SidebarSetting): void {
  writeStored(SIDEBAR_KEY, JSON.stringify({ autoCollapse: setting.autoCollapse }));
}

export interface SidebarState {
  open: boolean;
  narrow: boolean;
  /** The stored setting. */
  autoCollapse: boolean;
  /** Narrowing closed an open sidebar and nothing has happened since that would keep it closed. */
  closedByNarrowing: boolean;
}

/** What a click inside the window touched, as far as the sidebar cares. */
export interface SidebarClick {
  insideSidebar: boolean;
  onProjectRow: boolean;
  onTitleAction: boolean;
  /** A rename dialog or a project menu is open or was clicked. */
  renameOrMenu: boolean;
}

export type SidebarEvent =
  | { type: 'width'; width: number }
  /** A key press, or a pointer press outside the window chrome (see `isWindowChromePress`). */
  | { type: 'user-input' }
  | { type: 'click'; click: SidebarClick }
  /** Typing into a terminal's input element. */
  | { type: 'terminal-typing' }
  | { type: 'set-open'; open: boolean }
  /** The user changed the setting here. */
  | { type: 'setting'; autoCollapse: boolean }
  /** Synchronised preferences changed the setting. */
  | { type: 'synced-setting'; autoCollapse: boolean };

export function isNarrow(width: number): boolean {
  return width <= NARROW_MAX_WIDTH;
}

export function effectiveAutoCollapse(state: SidebarState): boolean {
  return state.autoCollapse || state.narrow;
}

/** The sidebar as the window starts: open unless auto-collapse is set, then sized to the window. */
export function initialSidebar(setting: SidebarSetting, width: number): SidebarState {
  const wide: SidebarState = { open: !setting.autoCollapse, narrow: false, autoCollapse: setting.autoCollapse, closedByNarrowing: false };
  return sidebarReduce(wide, { type: 'width', width });
}

export function sidebarReduce(state: SidebarState, event: SidebarEvent): SidebarState {
  switch (event.type) {
    case 'width': {
      const narrow = isNarrow(event.width);
      if (narrow === state.narrow) return state;
      if (narrow) {
        const closedByNarrowing = state.open && !state.autoCollapse;
        return { ...state, narrow, open: false, closedByNarrowing };
      }
      const reopen = state.closedByNarrowing && !state.autoCollapse;
      return { ...state, narrow, open: reopen ? true : state.open, closedByNarrowing: false };
    }
    case 'user-input':
      return state.narrow && state.closedByNarrowing ? { ...state, closedByNarrowing: false } : state;
    case 'click': {
      if (!state.open || !effectiveAutoCollapse(state)) return state;
      const { insideSidebar, onProjectRow, onTitleAction, renameOrMenu } = event.click;
      if (onTitleAction || renameOrMenu) return state;
      return !insideSidebar || onProjectRow ? { ...state, open: false } : state;
    }
    case 'terminal-typing':
      return state.open && effectiveAutoCollapse(state) ? { ...state, open: false } : state;
    case 'set-open':
      return state.open === event.open ? state : { ...state, open: event.open };
    case 'setting':
      return { ...state, autoCollapse: event.autoCollapse, open: event.autoCollapse ? state.open : true };
    case 'synced-setting':
      return { ...state, autoCollapse: event.autoCollapse, open: !event.autoCollapse };
  }
}

const CONTROLS = 'button, select, input, textarea, a';

/**
 * Whether a pointer press landed on the window chrome: the window controls, or the title bar or the
 * resume screen away from their controls. Presses elsewhere count as the user's input.
 */
export function isWindowChromePress(target: Element | null): boolean {
  if (!target) return false;
  if (target.closest('.window-controls')) return true;
  return !!target.closest('.titlebar, .resume-screen') && !target.closest(CONTROLS);
}

/** Classifies a click for `sidebarReduce`; `renameOpen` and `menuOpen` tell what the page shows. */
export function sidebarClick(target: Element | null, shown: { renameOpen: boolean; menuOpen: boolean }): SidebarClick {
  return {
    insideSidebar: !!target?.closest('.sidebar'),
    onProjectRow: !!target?.closest('.sidebar .project-item'),
    onTitleAction: !!target?.closest('.title-action, .titlebar-actions'),
    renameOrMenu: shown.renameOpen || shown.menuOpen || !!target?.closest('.rename-modal, .project-menu'),
  };
}
