import { fileURLToPath, URL } from 'node:url';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vite';

// The client build writes the static export's scripts, styles and fonts to out/; the pre-render step
// (scripts/prerender.mjs) then writes one HTML page per route from the server entry.
// The web UI is built on the system it ships for; a few texts differ between macOS and Linux.
export const platformDefines = { __QV_MACOS_BUILD__: JSON.stringify(process.platform === 'darwin') };

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: platformDefines,
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    outDir: 'out',
    emptyOutDir: true,
    assetsDir: '_app/static',
    // Fonts and images stay files: the page policy does not admit data: fonts.
    assetsInlineLimit: 0,
    // A page file fetched ahead of use brings its styles along; the scripts it imports come in as it
    // runs, so fetching it leaves no extra elements in the page (an exported page names them itself).
    modulePreload: {
      polyfill: false,
      resolveDependencies: (_file, deps, { hostType }) =>
        hostType === 'html' ? deps : deps.filter((dep) => dep.endsWith('.css')),
    },
    // The build manifest maps sources to their content-hashed files.
    manifest: '_app/manifest.json',
    rollupOptions: {
      // The page bridge is also an entry of its own: pages that use it share that very module, and
      // end-to-end tests import it by the manifest's name instead of needing a second global object.
      // The early file is one too: an exported page runs it before the shell's script has arrived.
      input: { index: 'index.html', bridge: 'src/core/bridge.ts', early: 'src/entry-early.ts' },
      preserveEntrySignatures: 'exports-only',
      // The libraries the shell runs at start are a file of their own: the browser parses the two
      // halves of the shell's script on two threads at once instead of one after the other.
      output: {
        // Nearly all of those libraries run while the page is taken over: Chromium compiles a file so
        // marked while it loads, off the page's thread, instead of function by function on it.
        postBanner: (chunk) => (chunk.name === 'libs' ? '//# allFunctionsCalledOnLoad' : ''),
        codeSplitting: {
          groups: [
            {
              name: 'libs',
              test: /[\\/]node_modules[\\/](react|react-dom|scheduler|react-router|@tanstack|sonner|tailwind-merge)[\\/]/,
            },
          ],
        },
      },
    },
  },
  server: { port: 3118, strictPort: true },
});
