// Builds the page of web/ (index.html, the script bundle, the history worker, the stylesheet and
// fonts) into $PELLORA_WEB_OUT (build/web by default), where the program's built-in resources and
// the test bridge take it from. File names carry no hash: the set of files is listed at build time.
import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = process.env.PELLORA_WEB_OUT ?? path.join(here, 'build', 'web');

export default defineConfig(({ mode }) => ({
  root: path.join(here, 'web'),
  base: './',
  publicDir: false,
  define: {
    // Test builds carry the page's test hooks; release builds must not (tools check the bundle).
    __PELLORA_TEST__: JSON.stringify(mode === 'test'),
  },
  build: {
    outDir,
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  worker: {
    format: 'es',
    rollupOptions: { output: { entryFileNames: 'assets/[name].js' } },
  },
  test: {
    root: here,
    include: ['tests/web/**/*.test.{ts,tsx}'],
    environment: 'node',
    setupFiles: [path.join(here, 'tests/web/setup.ts')],
  },
}));
