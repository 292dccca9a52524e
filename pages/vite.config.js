import { defineConfig } from 'vite';

export default defineConfig({
  // JSX through Vite's own esbuild: the React plugin wants a newer Vite.
  esbuild: { jsx: 'automatic' },
  server: { port: 1420, strictPort: true },
  build: {
    // The native build embeds whatever lands here.
    outDir: '../dist',
    emptyOutDir: true,
    // The app icon must stay its own file in the asset set.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./test/setup.js'],
    include: ['test/**/*.test.{js,jsx}'],
  },
});
