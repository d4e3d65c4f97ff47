// @vitest-environment jsdom
// The page's start: the stored window theme on the document and the stored zoom on the web view,
// both before the first render, whatever storage and the zoom setter do.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyStartPreferences, linkZoomSetter } from '../../web/src/page-start.ts';
import { THEME_KEY } from '../../web/src/prefs/window-theme.ts';
import { ZOOM_KEY } from '../../web/src/prefs/zoom.ts';
import { media, resetThemeDocument } from './prefs/theme-fixture.ts';

afterEach(() => {
  resetThemeDocument();
  vi.restoreAllMocks();
});

describe('page start', () => {
  it.each([
    // stored theme, stored zoom, system dark, theme, colour, zoom factor
    ['light', '110', true, 'light', '#ececef', 1.1],
    ['dark', '85', false, 'dark', '#121315', 0.8],
    [null, null, true, 'dark', '#121315', 1],
    [null, null, false, 'light', '#ececef', 1],
    ['blue', 'x', true, 'dark', '#121315', 1],
  ] as const)('theme %s and zoom %s (system dark %s) start as %s, %s, zoom factor %s', (storedTheme, storedZoom, dark, theme, colour, factor) => {
    document.head.innerHTML = '<meta name="theme-color" content="#121315">';
    if (storedTheme !== null) localStorage.setItem(THEME_KEY, storedTheme);
    if (storedZoom !== null) localStorage.setItem(ZOOM_KEY, storedZoom);
    const setZoom = vi.fn(() => Promise.resolve());
    const started = applyStartPreferences(document, setZoom, media(dark));
    expect(started).toEqual({ theme, zoom: Math.round(factor * 100) });
    expect(document.documentElement.getAttribute('data-theme')).toBe(theme);
    expect(document.documentElement.style.colorScheme).toBe(theme);
    expect(document.querySelector<HTMLMetaElement>('meta[name="theme-color"]')?.content).toBe(colour);
    // Set once, at once (not after some later tick).
    expect(setZoom.mock.calls).toEqual([[factor]]);
  });

  it('starts with the defaults when storage throws, and a zoom setter that fails changes nothing', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    try {
      for (const setZoom of [() => Promise.reject(new Error('no zoom here')), () => { throw new Error('no shell'); }]) {
        expect(applyStartPreferences(document, setZoom as never, media(false))).toEqual({ theme: 'light', zoom: 100 });
      }
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off('unhandledRejection', unhandled);
    }
  });

  it('asks the window shell for the zoom factor through the page link', async () => {
    const call = vi.fn(() => Promise.resolve(null));
    await linkZoomSetter({ call })(1.25);
    expect(call.mock.calls).toEqual([['__window.setZoom', { zoom: 1.25 }]]);
  });
});
