// The window theme: the stored preference, how it resolves against the system's, and how it is put
// on the document (root attribute, colour scheme, theme-colour meta value).
import { readStored, writeStored } from './local-store.ts';

export type ThemePreference = 'system' | 'light' | 'dark';
export type WindowTheme = 'light' | 'dark';

export const THEME_KEY = 'pellora.desktop.theme.v1';

export const THEME_OPTIONS: readonly { value: ThemePreference; label: string }[] = [
  { value: 'system', label: 'System' },
  { value: 'light', label: 'Light' },
  { value: 'dark', label: 'Dark' },
];

/** The theme-colour meta value of each theme: the app background. */
export const THEME_COLOURS: Readonly<Record<WindowTheme, string>> = { dark: '#121315', light: '#ececef' };

export function parseThemePreference(value: unknown): ThemePreference {
  return value === 'light' || value === 'dark' ? value : 'system';
}

export function readThemePreference(): ThemePreference {
  return parseThemePreference(readStored(THEME_KEY));
}

export function storeThemePreference(preference: ThemePreference): void {
  writeStored(THEME_KEY, preference);
}

export function resolveWindowTheme(preference: ThemePreference, systemDark: boolean): WindowTheme {
  if (preference === 'system') return systemDark ? 'dark' : 'light';
  return preference;
}

/**
 * Whether the system prefers dark: the host's word when the desktop state carries it, else the web
 * view's own media query.
 */
export function systemPrefersDark(record?: { systemPrefersDark?: boolean | null } | null, view: Pick<Window, 'matchMedia'> | undefined = globalThis.window): boolean {
  if (typeof record?.systemPrefersDark === 'boolean') return record.systemPrefersDark;
  try {
    return view?.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
  } catch {
    return false;
  }
}

export function applyWindowTheme(doc: Document, theme: WindowTheme): void {
  const root = doc.documentElement;
  root.setAttribute('data-theme', theme);
  root.style.colorScheme = theme;
  let meta = doc.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
  if (!meta) {
    meta = doc.createElement('meta');
    meta.name = 'theme-color';
    doc.head.append(meta);
  }
  meta.content = THEME_COLOURS[theme];
}

/** At boot, before anything renders: the stored preference resolved with the media query. */
export function applyStoredWindowTheme(doc: Document, view?: Pick<Window, 'matchMedia'>): WindowTheme {
  const theme = resolveWindowTheme(readThemePreference(), systemPrefersDark(null, view ?? doc.defaultView ?? undefined));
  applyWindowTheme(doc, theme);
  return theme;
}
