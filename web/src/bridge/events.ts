// The page's event fan-out: one subscriber set per event kind, each subscriber called with the
// event's payload unpacked as its kind says. No event is replayed to a later subscriber.

export type Unsubscribe = () => void;

type Unpack = (payload: unknown) => unknown[];

const whole: Unpack = (p) => [p];
const keys =
  (...names: string[]): Unpack =>
  (p) =>
    names.map((name) => (p && typeof p === 'object' ? (p as Record<string, unknown>)[name] : undefined));

// Event name and how its payload reaches subscribers. The app addresses the "desktop-…" kinds to
// one window and the last three to every window; the link hears only what is sent to this one.
export const EVENT_KINDS = {
  'desktop-state': whole,
  'desktop-data': keys('sessionId', 'data', 'offset'),
  'desktop-grid': keys('sessionId', 'cols', 'rows', 'offset'),
  'desktop-mode': keys('sessionId', 'mode', 'offset'),
  'desktop-activity': keys('sessionId', 'activity', 'since'),
  'desktop-taskbar': keys('sessionId', 'taskbar', 'since'),
  'desktop-completion': whole,
  'desktop-notice-clear': keys('sessionIds'),
  'desktop-focus-session': whole,
  'pairing-succeeded': () => [],
  'host-connection': whole,
  'update-status': whole,
} satisfies Record<string, Unpack>;

export type EventName = keyof typeof EVENT_KINDS;

type Callback = (...args: never[]) => void;

export class EventHub {
  private readonly sets = new Map<string, Set<Callback>>();

  subscribe(name: EventName, callback: Callback): Unsubscribe {
    let set = this.sets.get(name);
    if (!set) this.sets.set(name, (set = new Set()));
    set.add(callback);
    const held = set;
    return () => void held.delete(callback);
  }

  // Calls every subscriber of `name` in the order they subscribed; one that throws does not keep
  // the event from the rest.
  deliver(name: string, payload: unknown): void {
    if (!Object.hasOwn(EVENT_KINDS, name)) return;
    const set = this.sets.get(name);
    if (!set || set.size === 0) return;
    const args = EVENT_KINDS[name as EventName](payload);
    for (const callback of [...set]) {
      try {
        (callback as (...a: unknown[]) => void)(...args);
      } catch (error) {
        console.error(error);
      }
    }
  }
}
