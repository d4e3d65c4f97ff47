// Full screen: its key, when it may be entered, and the order of window calls that enter and leave it
// so that a maximized window comes back maximized.
import type { ModifierKeys } from './shortcuts.ts';

export const FULLSCREEN_HINT = 'Press F11 to exit full screen';
export const FULLSCREEN_HINT_MS = 2400;

export interface FullscreenKeyEvent extends ModifierKeys {
  key: string;
  repeat: boolean;
}

export function isFullscreenKey(event: FullscreenKeyEvent): boolean {
  return event.key === 'F11' && !event.repeat && !event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey;
}

/** Leaving is always allowed; entering needs an active session and no overlay open. */
export function fullscreenAllowed(fullscreen: boolean, hasActiveSession: boolean, overlayOpen: boolean): boolean {
  return fullscreen || (hasActiveSession && !overlayOpen);
}

/** The window calls that full screen needs. */
export interface FullscreenWindow {
  isMaximized(): Promise<boolean>;
  unmaximize(): Promise<void>;
  maximize(): Promise<void>;
  setFullscreen(on: boolean): Promise<void>;
}

/** Remembers, between entering and leaving, whether the window was maximized. */
export class FullscreenSwitch {
  private wasMaximized = false;

  constructor(private readonly window: FullscreenWindow) {}

  async enter(): Promise<void> {
    this.wasMaximized = await this.window.isMaximized();
    if (this.wasMaximized) await this.window.unmaximize();
    await this.window.setFullscreen(true);
  }

  async leave(): Promise<void> {
    await this.window.setFullscreen(false);
    if (this.wasMaximized) await this.window.maximize();
    this.wasMaximized = false;
  }
}
