// Helpers for tests that use the recovery store on fake-indexeddb next to fake timers.
import { vi } from 'vitest';
import { RECOVERY_DB_NAME, recoveryStore } from '@/services/recoveryStore';

const realSetImmediate = (globalThis as unknown as { setImmediate: (fn: () => void) => unknown }).setImmediate;

// Fakes the timers the page uses but leaves setImmediate real: fake-indexeddb runs on it.
export function useFakePageTimers(): void {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
}

// Lets IndexedDB requests and the promise chains after them finish.
export async function settle(rounds = 30): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await new Promise<void>((resolve) => realSetImmediate(() => resolve()));
  }
}

export async function resetRecoveryDatabase(): Promise<void> {
  recoveryStore.close();
  await new Promise<void>((resolve, reject) => {
    const request = indexedDB.deleteDatabase(RECOVERY_DB_NAME);
    request.onsuccess = () => resolve();
    request.onerror = () => reject(request.error);
  });
}

const realSetTimeout = globalThis.setTimeout;

// Moves the fake clock in 50 ms steps, letting IndexedDB and the digest work (which run on real
// time) catch up in between, until `done` holds; gives up after `maxSteps`.
export async function stepUntil(done: () => boolean, maxSteps = 600): Promise<void> {
  for (let i = 0; i < maxSteps && !done(); i++) {
    await vi.advanceTimersByTimeAsync(50);
    await settle(5);
    await new Promise<void>((resolve) => realSetTimeout(resolve, 1));
  }
}
