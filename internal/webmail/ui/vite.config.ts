/// <reference types="vitest" />
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { defineConfig, transformWithEsbuild, type Plugin } from 'vite';

const require = createRequire(import.meta.url);

// Space Grotesk's latin and latin-ext faces are served from its package
// under stable names in /fonts/, so the style sheet and the service worker
// can name them without a content hash. (The Cyrillic faces made by
// scripts/font-subsets.sh live in fonts/ here, where the style sheet's
// /fonts/ addresses find them, and are bundled with a content hash.) Each
// face is declared with its unicode-range, so a browser fetches the one a
// language's letters need and no other.
function fonts(): Plugin {
  const dir = join(dirname(require.resolve('@fontsource/space-grotesk/package.json')), 'files');
  return {
    name: 'kestrune-fonts',
    apply: 'build',
    generateBundle() {
      for (const weight of [400, 500, 600, 700]) {
        const files: [string, string][] = [
          [`space-grotesk-${weight}.woff2`, join(dir, `space-grotesk-latin-${weight}-normal.woff2`)],
          [`space-grotesk-latin-ext-${weight}.woff2`, join(dir, `space-grotesk-latin-ext-${weight}-normal.woff2`)],
        ];
        for (const [name, path] of files) this.emitFile({ type: 'asset', fileName: `fonts/${name}`, source: readFileSync(path) });
      }
    },
  };
}

// The service worker (src/sw.ts) is served as /sw.js, a classic script of
// its own outside the bundle: its address and name stay fixed, and it
// controls the whole site from the root.
function serviceWorker(): Plugin {
  const source = fileURLToPath(new URL('./src/sw.ts', import.meta.url));
  const build = async () => {
    const { code } = await transformWithEsbuild(readFileSync(source, 'utf8'), source, {
      target: 'es2020',
      format: 'esm',
    });
    // A worker registered without type "module" cannot import or export.
    if (/^\s*(import|export)\b/m.test(code)) throw new Error('src/sw.ts must build to a script without imports or exports');
    return code;
  };
  return {
    name: 'kestrune-service-worker',
    async generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'sw.js', source: await build() });
    },
    configureServer(server) {
      server.middlewares.use('/sw.js', (_req, res, next) => {
        build().then((code) => {
          res.setHeader('Content-Type', 'text/javascript; charset=utf-8');
          res.end(code);
        }, next);
      });
    },
  };
}

// Each script, style sheet and other text file of the build also as
// "<name>.gz", compressed once here at the highest level from the file as
// written; the server sends that copy to a browser that accepts gzip. Fonts
// are compressed already.
function precompress(): Plugin {
  return {
    name: 'kestrune-precompress',
    apply: 'build',
    enforce: 'post',
    writeBundle(options, bundle) {
      for (const name of Object.keys(bundle)) {
        if (!/\.(js|css|svg|json|webmanifest)$/.test(name)) continue;
        const path = join(options.dir!, name);
        const bytes = readFileSync(path);
        if (bytes.length < 1024) continue;
        const gz = gzipSync(bytes, { level: 9 });
        if (gz.length < bytes.length) writeFileSync(`${path}.gz`, gz);
      }
    },
  };
}

export default defineConfig({
  plugins: [fonts(), serviceWorker(), precompress()],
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
