// Shortcut conventions of the page on this system: Ctrl is the primary modifier, labels read
// "Ctrl+<key>", and the system's file browser is the file manager.

export interface ModifierKeys {
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey?: boolean;
}

export const FILE_MANAGER_NAME = 'File Manager';

/** Ctrl without Meta and without Alt. */
export function isPrimaryModifier(event: ModifierKeys): boolean {
  return event.ctrlKey && !event.metaKey && !event.altKey;
}

export function shortcutLabel(key: string): string {
  return `Ctrl+${key}`;
}

/** Shift or Ctrl held on a link opens it without asking. */
export function isDirectOpenModifier(event: ModifierKeys): boolean {
  return !!event.shiftKey || event.ctrlKey;
}
