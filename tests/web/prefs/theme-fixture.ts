// What the window-theme tests share: a system that does or does not prefer dark, and a document
// and storage put back as they were.

export const media = (dark: boolean) => ({
  matchMedia: (query: string) => ({ matches: dark && query === '(prefers-color-scheme: dark)' }) as MediaQueryList,
});

export function resetThemeDocument(): void {
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.style.colorScheme = '';
  document.head.innerHTML = '';
  localStorage.clear();
}
