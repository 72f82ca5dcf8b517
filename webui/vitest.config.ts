import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath, URL } from 'node:url';
import { defineConfig } from 'vitest/config';
import { platformDefines } from './vite.config';

const src = fileURLToPath(new URL('./src', import.meta.url));
const tests = readdirSync(src, { recursive: true, encoding: 'utf8' })
  .filter((f) => /\.test\.tsx?$/.test(f))
  .map((f) => `src/${f}`);
// Suites on fake-indexeddb answer on Node's own setImmediate, which a test's context in a shared
// process does not see: they keep a process each.
const ownProcess = tests.filter((f) => /fake-indexeddb|@\/test\/idb/.test(readFileSync(new URL(f, import.meta.url), 'utf8')));

export default defineConfig({
  resolve: {
    alias: {
      '@': src,
      // The package's CommonJS build loads its ES module half through require, which a test's
      // context in a shared process cannot do; its ES module build has both halves as modules.
      'react-router-dom': fileURLToPath(new URL('./node_modules/react-router-dom/dist/index.mjs', import.meta.url)),
    },
  },
  define: platformDefines,
  // Generous limits: the suite shares the machine with the rest of ctest, and jsdom set-up is slow under load.
  test: {
    environment: 'jsdom',
    testTimeout: 30000,
    hookTimeout: 30000,
    // Most suites run in a context of their own inside a few shared processes, so jsdom and the
    // libraries load once per process rather than once per file.
    projects: [
      { extends: true, test: { name: 'shared', pool: 'vmForks', include: tests.filter((f) => !ownProcess.includes(f)) } },
      { extends: true, test: { name: 'own', pool: 'forks', include: ownProcess } },
    ],
  },
});
