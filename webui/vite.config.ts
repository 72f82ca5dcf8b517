import { fileURLToPath, URL } from 'node:url';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

// The client build writes the static export's scripts, styles and fonts to out/; the pre-render step
// (scripts/prerender.mjs) then writes one HTML page per route from the server entry.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: 'out',
    emptyOutDir: true,
    assetsDir: '_app/static',
    // Fonts and images stay files: the page policy does not admit data: fonts.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { port: 3118, strictPort: true },
});
