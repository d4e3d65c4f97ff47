// Types of terminal-unicode.mjs for the page's TypeScript.
export declare const UNICODE_VERSION: '18-graphemes';
export declare const WIDE_OVERRIDE_RANGES: ReadonlyArray<readonly [number, number]>;
export declare function isWideOverride(codepoint: number): boolean;
export declare function installTerminalUnicode(terminal: {
  loadAddon(addon: unknown): void;
  unicode: { register(provider: unknown): void; activeVersion: string };
}): unknown;
