/// <reference types="vitest" />
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { defineConfig, type Plugin } from 'vite';

const require = createRequire(import.meta.url);

// The Space Grotesk faces are served under stable names from /fonts/, so the
// style sheet and the service worker can name them without a content hash.
function fonts(): Plugin {
  const dir = join(dirname(require.resolve('@fontsource/space-grotesk/package.json')), 'files');
  return {
    name: 'kestrune-fonts',
    apply: 'build',
    generateBundle() {
      for (const weight of [400, 500, 600, 700]) {
        this.emitFile({
          type: 'asset',
          fileName: `fonts/space-grotesk-${weight}.woff2`,
          source: readFileSync(join(dir, `space-grotesk-latin-${weight}-normal.woff2`)),
        });
      }
    },
  };
}

export default defineConfig({
  plugins: [fonts()],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    target: 'es2020',
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  worker: { format: 'es' },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
  },
});
