import { fileURLToPath, URL } from 'node:url';
import { defineConfig } from 'vitest/config';
import { platformDefines } from './vite.config';

export default defineConfig({
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  define: platformDefines,
  // Generous limits: the suite shares the machine with the rest of ctest, and jsdom set-up is slow under load.
  test: { environment: 'jsdom', include: ['src/**/*.test.{ts,tsx}'], testTimeout: 30000, hookTimeout: 30000 },
});
