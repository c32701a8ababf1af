import { defineConfig } from 'vite';

// The program embeds dist/ under fixed keys: the entry page names its script and style
// sheet by these file names, so they do not follow the content hash.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-CYeIn3EL.js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (info) =>
          (info.names ?? [info.name]).some((n) => n?.endsWith('.css'))
            ? 'assets/index-Cps2nCYY.css'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.{js,jsx}'],
    environment: 'node',
  },
});
