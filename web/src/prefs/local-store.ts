// The page's own preferences live in the web view's local storage. Storage can be missing, refuse
// access (it throws) or be full; a read then gives nothing and a write is dropped.

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readStored(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // A preference that cannot be kept is only lost for the next start.
  }
}
