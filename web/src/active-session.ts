// Which of the current project's tabs a window shows. The page's own pick wins while it is one of
// the tabs; then the tab this page last showed in the project; then the session the host names as
// the project's selected one (the last one any page of this window reported, which is how a reload,
// a reconnection or a restart of the app comes back to the same tab); then the newest tab.

export interface ActiveChoice {
  // The tab the user picked, or the terminal the page just made (it may not be a tab yet).
  picked: string | null;
  // The tab this page last showed in the project.
  remembered: string | null;
  // The record's `selectedSessionId`.
  selected: string | null;
  // The project's tabs in order.
  tabs: readonly string[];
}

export function chooseActiveSession({ picked, remembered, selected, tabs }: ActiveChoice): string | null {
  for (const candidate of [picked, remembered, selected]) {
    if (candidate !== null && tabs.includes(candidate)) return candidate;
  }
  return tabs.at(-1) ?? null;
}
