// The headless widget's ES module build (its package names no module entry that exists).
declare module '@xterm/headless/lib-headless/xterm-headless.mjs' {
  export { Terminal } from '@xterm/headless';
}
