// @vitest-environment jsdom
// The window theme: resolution against the system's preference and what it puts on the document.
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  applyStoredWindowTheme, applyWindowTheme, resolveWindowTheme, systemPrefersDark, THEME_KEY, THEME_OPTIONS,
} from '../../../web/src/prefs/window-theme.ts';
import { media, resetThemeDocument } from './theme-fixture.ts';

afterEach(() => {
  resetThemeDocument();
  vi.unstubAllGlobals();
});

describe('window theme', () => {
  it('offers system, light and dark in that order', () => {
    expect(THEME_OPTIONS).toEqual([
      { value: 'system', label: 'System' },
      { value: 'light', label: 'Light' },
      { value: 'dark', label: 'Dark' },
    ]);
  });

  it.each([
    ['system', true, 'dark'], ['system', false, 'light'],
    ['light', true, 'light'], ['dark', false, 'dark'],
  ] as const)('%s with a dark system %s resolves to %s', (preference, dark, expected) => {
    expect(resolveWindowTheme(preference, dark)).toBe(expected);
  });

  it.each([
    [{ systemPrefersDark: true }, false, true],
    [{ systemPrefersDark: false }, true, false],
    [{}, true, true],
    [null, false, false],
    [{ systemPrefersDark: null }, true, true],
  ])('the record %j over a dark media query %s tells %s', (record, dark, expected) => {
    expect(systemPrefersDark(record, media(dark))).toBe(expected);
  });

  it.each([
    ['dark', '#121315'],
    ['light', '#ececef'],
  ] as const)('%s sets the root attribute, the colour scheme and the theme colour %s', (theme, colour) => {
    document.head.innerHTML = '<meta name="theme-color" content="#000000">';
    applyWindowTheme(document, theme);
    expect(document.documentElement.getAttribute('data-theme')).toBe(theme);
    expect(document.documentElement.style.colorScheme).toBe(theme);
    const metas = document.querySelectorAll<HTMLMetaElement>('meta[name="theme-color"]');
    expect([...metas].map((m) => m.content)).toEqual([colour]);
  });

  it('at boot applies the stored preference resolved with the media query, and adds a missing meta value', () => {
    localStorage.setItem(THEME_KEY, 'system');
    expect(applyStoredWindowTheme(document, media(true))).toBe('dark');
    expect(document.querySelector<HTMLMetaElement>('meta[name="theme-color"]')?.content).toBe('#121315');
    localStorage.setItem(THEME_KEY, 'blue');
    expect(applyStoredWindowTheme(document, media(false))).toBe('light');
    expect(document.documentElement.dataset.theme).toBe('light');
    expect(document.querySelectorAll('meta[name="theme-color"]')).toHaveLength(1);
  });
});
