// A stand-in for the core behind the page bridge: commands answer from handlers (or are rejected as
// unknown, like the real dispatcher), events are emitted by the test, store files live in memory.
import { setTransport, type Transport } from '@/core/bridge';
import { databaseReadiness } from '@/services/databaseReadiness';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeCore {
  handlers: Map<string, Handler>;
  calls: { cmd: string; args: Record<string, unknown> }[];
  stores: Map<string, Map<string, unknown>>;
  on(cmd: string, handler: Handler): FakeCore;
  emit(event: string, payload?: unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
  listenerCount(event: string): number;
}

export function installFakeCore(): FakeCore {
  const handlers = new Map<string, Handler>();
  const calls: FakeCore['calls'] = [];
  const sinks = new Map<number, { event: string; sink: (p: unknown) => void }>();
  const stores = new Map<string, Map<string, unknown>>();
  const rids = new Map<number, string>();
  let next = 1;

  const storeOf = (args: Record<string, unknown>) => {
    const path = typeof args.rid === 'number' ? rids.get(args.rid) : (args.path as string);
    if (!path) throw 'resource id is invalid';
    if (!stores.has(path)) stores.set(path, new Map());
    return stores.get(path)!;
  };

  const builtIn = (cmd: string, args: Record<string, unknown>): { handled: boolean; value?: unknown } => {
    if (cmd === 'plugin:event|listen' || cmd === 'plugin:event|unlisten') return { handled: true, value: null };
    if (cmd === 'plugin:event|emit') {
      core.emit(args.event as string, args.payload);
      return { handled: true, value: null };
    }
    if (cmd === 'plugin:app|version') return { handled: true, value: '2.0.0' };
    if (cmd.startsWith('plugin:store|')) {
      const op = cmd.slice('plugin:store|'.length);
      if (op === 'load') {
        const path = args.path as string;
        for (const [rid, p] of rids) if (p === path) return { handled: true, value: rid };
        const rid = next++;
        rids.set(rid, path);
        storeOf({ path });
        return { handled: true, value: rid };
      }
      const store = storeOf(args);
      const key = args.key as string;
      if (op === 'get') return { handled: true, value: [store.get(key) ?? null, store.has(key)] };
      if (op === 'set') {
        store.set(key, args.value);
        return { handled: true, value: null };
      }
      if (op === 'has') return { handled: true, value: store.has(key) };
      if (op === 'delete') return { handled: true, value: store.delete(key) };
      if (op === 'save') return { handled: true, value: null };
    }
    return { handled: false };
  };

  const transport: Transport = {
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = handlers.get(cmd);
      if (handler) return await handler(args);
      const b = builtIn(cmd, args);
      if (b.handled) return b.value;
      throw `Command ${cmd} not found`;
    },
    async listen(event, sink) {
      const id = next++;
      sinks.set(id, { event, sink });
      return () => void sinks.delete(id);
    },
    fileUrl: (path) => `/asset/${encodeURIComponent(path)}`,
  };

  const core: FakeCore = {
    handlers,
    calls,
    stores,
    on(cmd, handler) {
      handlers.set(cmd, handler);
      return core;
    },
    emit(event, payload = null) {
      for (const entry of [...sinks.values()]) if (entry.event === event) entry.sink(payload);
    },
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    listenerCount: (event) => [...sinks.values()].filter((s) => s.event === event).length,
  };
  setTransport(transport);
  // A new core stands for a new page load.
  databaseReadiness.reset();
  return core;
}

// Lets pending promise chains run (also under fake timers).
export async function flush(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
