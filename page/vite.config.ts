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

export default defineConfig({
  plugins: [svelte(), svelteTesting(), exactPageFiles()],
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
  },
});
