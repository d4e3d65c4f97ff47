// For the tests that mount React views in jsdom: an act() environment, quiet debug traces, the
// media-query and canvas answers the terminal widget needs (not real ones: jsdom has neither), and
// an empty body after each test.
import { afterEach, beforeEach, vi } from 'vitest';

export function useDomFixture(): void {
  beforeEach(() => {
    vi.spyOn(console, 'debug').mockImplementation(() => {});
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    window.matchMedia ??= ((query: string) => ({
      matches: false, media: query, onchange: null,
      addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {}, dispatchEvent: () => false,
    })) as typeof window.matchMedia;
    HTMLCanvasElement.prototype.getContext = (() => null) as never;
  });
  afterEach(() => {
    document.body.innerHTML = '';
  });
}
