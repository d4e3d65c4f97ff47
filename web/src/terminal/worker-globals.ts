// The headless widget looks for `requestIdleCallback` on `window` when it loads; a worker has no
// `window`, so its global scope stands in (it has no requestIdleCallback either, and the widget
// then schedules with timers). Imported before anything else by the worker entry.
const scope = globalThis as { window?: unknown };
scope.window ??= globalThis;
export {};
