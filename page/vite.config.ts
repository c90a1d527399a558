import { defineConfig, type Plugin } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';

// The host embeds exactly these files and serves nothing else.
const PAGE_FILES = ['index.html', 'main.js', 'opener.js', 'style.css', 'tempdir.js'];

function exactPageFiles(): Plugin {
  return {
    name: 'velmar-exact-page-files',
    apply: 'build',
    enforce: 'post',
    writeBundle(_options, bundle) {
      const names = Object.keys(bundle).sort();
      if (names.join() !== PAGE_FILES.join()) {
        throw new Error(`page build must emit ${PAGE_FILES.join(', ')}; got ${names.join(', ')}`);
      }
    },
  };
}

/**
 * The page's script starts two frames after the document has loaded: the first frame is
 * index.html's own markup (the detection spinner) and is on screen before the script is
 * fetched, parsed and run. Started at `load` alone, the script's evaluation could still
 * come before that frame and hold it back. A window that is not shown draws no frames, so
 * a timer starts the script in any case.
 */
export const START_SCRIPT = [
  "addEventListener('load', () => {",
  'let started = false;',
  'const start = () => {',
  'if (started) return;',
  'started = true;',
  "const s = document.createElement('script');",
  "s.type = 'module';",
  "s.src = './main.js';",
  'document.head.append(s);',
  '};',
  'requestAnimationFrame(() => requestAnimationFrame(start));',
  'setTimeout(start, 500);',
  '});',
].join(' ');

function scriptAfterFirstFrame(): Plugin {
  return {
    name: 'velmar-script-after-first-frame',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml(html) {
      const tag = /<script type="module" crossorigin src="\.\/main\.js"><\/script>\n?\s*/;
      if (!tag.test(html)) throw new Error('index.html: the main script tag was not found');
      return html
        .replace(tag, '')
        .replace(
          '</body>',
          `  <script>${START_SCRIPT}</script>\n  </body>`,
        );
    },
  };
}

export default defineConfig({
  plugins: [svelte(), svelteTesting(), exactPageFiles(), scriptAfterFirstFrame()],
  base: './',
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    // No modulepreload polyfill: the web view supports module scripts natively.
    modulePreload: false,
    rolldownOptions: {
      output: {
        entryFileNames: 'main.js',
        chunkFileNames: '[name].js',
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.css')) ? 'style.css' : '[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    // HOME, TMPDIR, the XDG folders and the locale of a sandbox made for the run.
    globalSetup: ['tests/runSandbox.mjs'],
    setupFiles: ['tests/setup.ts'],
    // A test that renders the whole wizard walks many screens, and the first test of a file
    // also pays for loading the page's modules into the fresh environment: on a machine busy
    // with other work that can take many seconds. The limit is there to end a hang.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // The page's own style sheet is read as text by the contrast test.
    css: { include: [/src\/style\.css/] },
  },
});
