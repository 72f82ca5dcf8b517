// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest';
import { setTransport, type Transport } from '@/core/bridge';
import { databaseReadiness } from '@/services/databaseReadiness';

// A core whose event stream opens only when the test says so, and whose first-launch answer the test
// sets; the event goes to the page only once its subscription is open.
function slowStreamCore(firstLaunch: () => boolean) {
  let open!: () => void;
  const opened = new Promise<void>((resolve) => (open = resolve));
  const sinks: ((payload: unknown) => void)[] = [];
  const asked: string[] = [];
  const transport: Transport = {
    async invoke(cmd) {
      asked.push(cmd);
      if (cmd === 'check_first_launch') return firstLaunch();
      throw `Command ${cmd} not found`;
    },
    async listen(_event, sink) {
      await opened;
      sinks.push(sink);
      return () => {};
    },
    fileUrl: (path) => path,
  };
  setTransport(transport);
  databaseReadiness.reset();
  return { open, asked, emit: () => sinks.forEach((s) => s(null)) };
}

const turns = async (n = 5) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
};

afterEach(() => {
  setTransport(null);
  databaseReadiness.reset();
});

describe('database readiness', () => {
  it('is ready at the core\'s answer when the database exists, while the event stream is still opening', async () => {
    const core = slowStreamCore(() => false);
    let ready = false;
    void databaseReadiness.whenReady().then(() => (ready = true));
    await turns();
    expect(core.asked).toEqual(['check_first_launch']);
    expect(ready).toBe(true);
    await expect(databaseReadiness.firstLaunch()).resolves.toBe(false);
  });

  it('on a first launch waits for the event, and does not miss a set-up that finished while the stream opened', async () => {
    let exists = false;
    const waiting = slowStreamCore(() => !exists);
    let ready = false;
    void databaseReadiness.whenReady().then(() => (ready = true));
    await turns();
    expect(ready).toBe(false);
    waiting.open();
    await turns();
    expect(ready).toBe(false);
    waiting.emit();
    await turns();
    expect(ready).toBe(true);
    await expect(databaseReadiness.firstLaunch()).resolves.toBe(true);

    // Another page sets the database up (and its event goes by) before this page's stream is open.
    exists = false;
    const missed = slowStreamCore(() => !exists);
    ready = false;
    void databaseReadiness.whenReady().then(() => (ready = true));
    await turns();
    exists = true;
    missed.emit();
    missed.open();
    await turns();
    expect(ready).toBe(true);
  });
});
