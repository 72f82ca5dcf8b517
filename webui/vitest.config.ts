import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath, URL } from 'node:url';
import { defineConfig } from 'vitest/config';
import { platformDefines } from './vite.config';

const root = fileURLToPath(new URL('.', import.meta.url));
const TESTS = 'src/**/*.test.{ts,tsx}';

// Setting up a test file's own process and module graph costs more than most files' cases; files
// that leave the shared modules as they found them run one after another in a worker that keeps
// those modules. A file that replaces a module (vi.mock) changes it for whatever imports it next,
// so each such file still gets a fresh set-up of its own.
function testFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return testFiles(path);
    return /\.test\.tsx?$/.test(entry.name) ? [relative(root, path)] : [];
  });
}
// Files whose cases count the steps a change takes to settle, and so hold only on a fresh set-up.
const settleByCount = ['src/components/analytics/AnalyticsConsentSection.test.tsx'];
const alone = testFiles(join(root, 'src')).filter(
  (file) => settleByCount.includes(file) || /\bvi\.(do)?mock\(/.test(readFileSync(join(root, file), 'utf8')),
);

export default defineConfig({
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  define: platformDefines,
  test: {
    environment: 'jsdom',
    // Generous limits: the suite shares the machine with the rest of ctest, and jsdom set-up is slow under load.
    testTimeout: 30000,
    hookTimeout: 30000,
    projects: [
      { extends: true, test: { name: 'isolated', include: alone } },
      {
        extends: true,
        test: { name: 'shared', include: [TESTS], exclude: alone, isolate: false, setupFiles: ['src/test/freshModules.ts'] },
      },
    ],
  },
});
