// Texts and small rules of project rows and renames.

export const RENAME_MAX_CHARS = 100;

/** Whether a project name or tab title is within the limit (counted in characters, not code units). */
export function withinRenameLimit(text: string): boolean {
  return Array.from(text).length <= RENAME_MAX_CHARS;
}

export interface PersistenceAction {
  label: string;
  short: string;
  /** Whether the project is saved after the action. */
  savedAfter: boolean;
}

export function persistenceAction(saved: boolean): PersistenceAction {
  return saved
    ? { label: 'Unsave this project', short: 'Unsave', savedAfter: false }
    : { label: 'Save this temporary project', short: 'Save project', savedAfter: true };
}

export const MISSING_FOLDER = {
  title: "This project's folder no longer exists",
  explanation: 'Terminals cannot start in a missing folder. Create it again, or restore it from the trash, and the warning clears.',
  action: 'Create folder',
  failure: 'Could not create the folder.',
} as const;

/** A project row activates from the keyboard only on Enter or Space pressed on the row itself. */
export function activatesRow(event: { key: string; target: EventTarget | null; currentTarget: EventTarget | null }): boolean {
  return (event.key === 'Enter' || event.key === ' ') && event.target === event.currentTarget;
}
