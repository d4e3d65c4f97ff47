// Page preferences read back from local storage whatever it holds, and the zoom steps.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { readSidebarSetting, SIDEBAR_KEY, storeSidebarSetting } from '../../../web/src/prefs/sidebar-collapse.ts';
import { readThemePreference, storeThemePreference, THEME_KEY } from '../../../web/src/prefs/window-theme.ts';
import { nearestZoom, readZoom, stepZoom, storeZoom, ZOOM_KEY, zoomKey } from '../../../web/src/prefs/zoom.ts';

class MapStorage {
  readonly items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
}

const throwing = {
  getItem() {
    throw new DOMException('denied', 'SecurityError');
  },
  setItem() {
    throw new DOMException('full', 'QuotaExceededError');
  },
};

function withStorage(storage: unknown) {
  vi.stubGlobal('localStorage', storage);
}

function withStorageGetterThatThrows() {
  Object.defineProperty(globalThis, 'localStorage', {
    configurable: true,
    get() {
      throw new DOMException('denied', 'SecurityError');
    },
  });
}

afterEach(() => {
  vi.unstubAllGlobals();
  delete (globalThis as { localStorage?: unknown }).localStorage;
});

const readAll = () => ({ theme: readThemePreference(), zoom: readZoom(), sidebar: readSidebarSetting() });

describe('stored preferences', () => {
  const fallback = { theme: 'system', zoom: 80, sidebar: { autoCollapse: false } };
  it.each([
    ['throws on every read', () => withStorage(throwing), { ...fallback, zoom: 100 }],
    ['throws when reached', () => withStorageGetterThatThrows(), { ...fallback, zoom: 100 }],
    ['is missing', () => withStorage(undefined), { ...fallback, zoom: 100 }],
    ['holds "blue", "85" and "{x"', () => {
      const storage = new MapStorage();
      storage.setItem(THEME_KEY, 'blue');
      storage.setItem(ZOOM_KEY, '85');
      storage.setItem(SIDEBAR_KEY, '{x');
      withStorage(storage);
    }, fallback],
  ])('storage that %s gives the defaults', (_name, arrange, expected) => {
    arrange();
    expect(readAll()).toEqual(expected);
  });

  it.each([
    ['light', '', 'true', { theme: 'light', zoom: 100, sidebar: { autoCollapse: false } }],
    ['dark', 'abc', '{"autoCollapse":true}', { theme: 'dark', zoom: 100, sidebar: { autoCollapse: true } }],
    ['Dark', '1e9', '{"autoCollapse":"true"}', { theme: 'system', zoom: 200, sidebar: { autoCollapse: false } }],
    ['system', '72.5', '{"autoCollapse":1}', { theme: 'system', zoom: 75, sidebar: { autoCollapse: false } }],
    ['system', '-4', 'null', { theme: 'system', zoom: 50, sidebar: { autoCollapse: false } }],
  ])('theme %j, zoom %j and sidebar %j read back as given', (theme, zoom, sidebar, expected) => {
    const storage = new MapStorage();
    storage.setItem(THEME_KEY, theme);
    storage.setItem(ZOOM_KEY, zoom);
    storage.setItem(SIDEBAR_KEY, sidebar);
    withStorage(storage);
    expect(readAll()).toEqual(expected);
  });

  it('writes what it reads back, and drops writes that storage refuses', () => {
    const storage = new MapStorage();
    withStorage(storage);
    storeThemePreference('dark');
    storeZoom(112);
    storeSidebarSetting({ autoCollapse: true });
    expect(Object.fromEntries(storage.items)).toEqual({
      [THEME_KEY]: 'dark',
      [ZOOM_KEY]: '110',
      [SIDEBAR_KEY]: '{"autoCollapse":true}',
    });
    expect(readAll()).toEqual({ theme: 'dark', zoom: 110, sidebar: { autoCollapse: true } });
    withStorage(throwing);
    expect(() => {
      storeThemePreference('light');
      storeZoom(90);
      storeSidebarSetting({ autoCollapse: false });
    }).not.toThrow();
  });
});

describe('zoom', () => {
  it.each([
    [85, 80], [100, 100], [70.99, 67], [71, 67], [71.01, 75], [117.5, 110], [117.51, 125],
    [0, 50], [1000, 200], [Number.NaN, 100], [Number.POSITIVE_INFINITY, 100], ['110', 100], [undefined, 100],
  ])('nearestZoom(%s) is %s', (value, expected) => {
    expect(nearestZoom(value)).toBe(expected);
  });

  it.each([
    [100, 1, 110], [200, 1, 200], [50, -1, 50], [100, -1, 90], [85, 1, 90], [85, -1, 80],
    [300, -1, 200], [10, 1, 50], [175, 0, 100], [Number.NaN, 1, 110], [Number.NaN, -1, 90], [110, 3, 125],
  ])('stepZoom(%s, %s) is %s', (current, direction, expected) => {
    expect(stepZoom(current, direction)).toBe(expected);
  });

  const ctrl = { ctrlKey: true, metaKey: false, altKey: false, shiftKey: false };
  it.each([
    [{ ...ctrl, key: '-' }, -1], [{ ...ctrl, key: '_', shiftKey: true }, -1],
    [{ ...ctrl, key: '-', code: 'NumpadSubtract' }, -1], [{ ...ctrl, key: '=' }, 1], [{ ...ctrl, key: '+', shiftKey: true }, 1],
    [{ ...ctrl, key: '+', code: 'NumpadAdd' }, 1], [{ ...ctrl, key: '0' }, 0], [{ ...ctrl, key: 'Insert', code: 'Numpad0' }, 0],
    [{ ...ctrl, key: '1' }, null], [{ ...ctrl, key: '-', altKey: true }, null], [{ ...ctrl, key: '=', metaKey: true }, null],
    [{ ...ctrl, key: '-', ctrlKey: false }, null],
  ])('zoomKey(%j) is %s', (event, expected) => {
    expect(zoomKey(event)).toBe(expected);
  });
});
