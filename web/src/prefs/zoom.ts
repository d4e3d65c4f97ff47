// Zoom levels of the page: the steps, snapping, stepping, the zoom keys and the stored level.
import { isPrimaryModifier, type ModifierKeys } from '../chrome/shortcuts.ts';
import { readStored, writeStored } from './local-store.ts';

export const ZOOM_KEY = 'pellora.zoom';
export const ZOOM_STEPS: readonly number[] = [50, 67, 75, 80, 90, 100, 110, 125, 150, 175, 200];
export const DEFAULT_ZOOM = 100;

const FIRST = ZOOM_STEPS[0]!;
const LAST = ZOOM_STEPS[ZOOM_STEPS.length - 1]!;

/** The nearest step; the lower one on a tie; 100 for anything that is not a finite number. */
export function nearestZoom(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return DEFAULT_ZOOM;
  let best = FIRST;
  for (const step of ZOOM_STEPS) {
    if (Math.abs(step - value) < Math.abs(best - value)) best = step;
  }
  return best;
}

export function stepZoom(current: number, direction: number): number {
  if (direction === 0) return DEFAULT_ZOOM;
  const from = Number.isFinite(current) ? current : DEFAULT_ZOOM;
  if (direction > 0) return ZOOM_STEPS.find((step) => step > from) ?? LAST;
  return [...ZOOM_STEPS].reverse().find((step) => step < from) ?? FIRST;
}

export interface ZoomKeyEvent extends ModifierKeys {
  key: string;
  code?: string;
}

/** -1, +1 or 0 (back to 100) for a zoom key with the primary modifier; null for anything else. */
export function zoomKey(event: ZoomKeyEvent): -1 | 0 | 1 | null {
  if (!isPrimaryModifier(event)) return null;
  if (event.key === '-' || event.key === '_' || event.code === 'NumpadSubtract') return -1;
  if (event.key === '=' || event.key === '+' || event.code === 'NumpadAdd') return 1;
  if (event.key === '0' || event.code === 'Numpad0') return 0;
  return null;
}

export function parseStoredZoom(text: string | null): number {
  if (text === null || text.trim() === '') return DEFAULT_ZOOM;
  return nearestZoom(Number(text));
}

export function readZoom(): number {
  return parseStoredZoom(readStored(ZOOM_KEY));
}

export function storeZoom(percent: number): void {
  writeStored(ZOOM_KEY, String(nearestZoom(percent)));
}
