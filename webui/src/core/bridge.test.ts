import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  SLICED_PARSE_FROM,
  appDataDir,
  httpTransport,
  convertFileSrc,
  emit,
  getVersion,
  holdCommandsUntil,
  invoke,
  listen,
  load,
  onCloseRequested,
  setTransport,
  type Transport,
  webkitTransport,
} from '@/core/bridge';

// A fake shell: records calls, answers from a table, and broadcasts what the page emits.
function fakeShell(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const sinks = new Set<{ event: string; sink: (payload: unknown) => void }>();
  const broadcast = (event: string, payload: unknown) => {
    for (const s of [...sinks]) if (s.event === event) s.sink(payload);
  };
  const transport: Transport = {
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      if (cmd === 'plugin:event|emit') {
        broadcast(args.event as string, args.payload);
        return null;
      }
      const answer = answers[cmd];
      if (!answer) {
        if (cmd.startsWith('plugin:event|')) return null;
        throw `Command ${cmd} not found`;
      }
      return answer(args);
    },
    async listen(event, sink) {
      const entry = { event, sink };
      sinks.add(entry);
      return () => void sinks.delete(entry);
    },
    fileUrl: (path) => `fake://${path}`,
  };
  setTransport(transport);
  return { calls, broadcast };
}

afterEach(() => setTransport(null));

describe('bridge', () => {
  it('sends the command name with its argument object and resolves with the result', async () => {
    const shell = fakeShell({ api_get_meetings: () => [{ id: 'meeting-1', title: 'Standup' }] });
    await expect(invoke('api_get_meetings', { limit: 5 })).resolves.toEqual([{ id: 'meeting-1', title: 'Standup' }]);
    expect(shell.calls).toEqual([{ cmd: 'api_get_meetings', args: { limit: 5 } }]);
  });

  it('holds commands asked while the first screen is drawn, but its own reads, and sends them in order after', async () => {
    const shell = fakeShell({
      api_get_meetings: () => [],
      check_first_launch: () => false,
      get_recording_state: () => ({ isRecording: false }),
      api_get_model_config: () => null,
    });
    let drawn!: () => void;
    holdCommandsUntil(new Promise<void>((resolve) => (drawn = resolve)));
    const state = invoke('get_recording_state');
    const config = invoke('api_get_model_config', { kind: 'summary' });
    await expect(invoke('check_first_launch')).resolves.toBe(false);
    await expect(invoke('api_get_meetings')).resolves.toEqual([]);
    expect(shell.calls.map((c) => c.cmd)).toEqual(['check_first_launch', 'api_get_meetings']);
    drawn();
    await expect(state).resolves.toEqual({ isRecording: false });
    await expect(config).resolves.toBeNull();
    expect(shell.calls.slice(2)).toEqual([
      { cmd: 'get_recording_state', args: {} },
      { cmd: 'api_get_model_config', args: { kind: 'summary' } },
    ]);
    // Once drawn, a command goes out as it is asked.
    const later = invoke('get_recording_state');
    expect(shell.calls).toHaveLength(5);
    await later;
  });

  it('rejects with the core error text unchanged', async () => {
    fakeShell();
    await expect(invoke('api_get_auto_generate_setting')).rejects.toBe(
      'Command api_get_auto_generate_setting not found',
    );
  });

  it('delivers events in emission order and stops after unlisten', async () => {
    const shell = fakeShell();
    const seen: number[] = [];
    const unlisten = await listen<number>('tick', (e) => seen.push(e.payload));
    for (let i = 0; i < 200; i++) await emit('tick', i);
    shell.broadcast('other', 1);
    unlisten();
    await emit('tick', 999);
    expect(seen).toEqual(Array.from({ length: 200 }, (_, i) => i));
    expect(shell.calls.filter((c) => c.cmd === 'plugin:event|emit')).toHaveLength(201);
  });

  it('keeps a throwing listener from stopping the others', async () => {
    fakeShell();
    const seen: string[] = [];
    await listen('x', () => {
      throw new Error('boom');
    });
    await listen<string>('x', (e) => seen.push(e.payload));
    await emit('x', 'ok');
    expect(seen).toEqual(['ok']);
  });

  it('drives a store file through its resource id', async () => {
    const data = new Map<string, unknown>();
    const shell = fakeShell({
      'plugin:store|load': () => 7,
      'plugin:store|set': (a) => void data.set(a.key as string, a.value),
      'plugin:store|get': (a) => [data.get(a.key as string) ?? null, data.has(a.key as string)],
      'plugin:store|has': (a) => data.has(a.key as string),
      'plugin:store|save': () => null,
    });
    const store = await load('preferences.json', { autoSave: false });
    await store.set('show_recording_notification', false);
    await store.set('cleared', null);
    expect(await store.get('cleared')).toBeNull();
    await store.save();
    expect(await store.get('show_recording_notification')).toBe(false);
    expect(await store.get('missing')).toBeUndefined();
    expect(await store.has('missing')).toBe(false);
    expect(shell.calls[0]).toEqual({ cmd: 'plugin:store|load', args: { path: 'preferences.json', options: { autoSave: false } } });
    expect(shell.calls.slice(1).every((c) => c.args.rid === 7)).toBe(true);
  });

  it('asks the path and app plugins for the data folder and the version', async () => {
    const shell = fakeShell({
      'plugin:path|resolve_directory': () => '/home/u/.local/share/com.morvek.quorvantelix-v2',
      'plugin:app|version': () => '2.0.0',
    });
    expect(await getVersion()).toBe('2.0.0');
    expect(await appDataDir()).toBe('/home/u/.local/share/com.morvek.quorvantelix-v2');
    expect(shell.calls.find((c) => c.cmd === 'plugin:path|resolve_directory')?.args).toEqual({ directory: 14 });
    expect(convertFileSrc('/a b/c.mp4')).toBe('fake:///a b/c.mp4');
  });

  it('closes the window on a close passed to a page that has no close handler of its own', async () => {
    // The window's injected bridge: the core passes a close to the page while a registration of a
    // page (perhaps the one this page replaced) stands.
    const calls: string[] = [];
    const sinks: ((e: { event: string; payload: unknown }) => void)[] = [];
    setTransport(
      webkitTransport({
        async invoke(cmd) {
          calls.push(cmd);
          return cmd === 'plugin:event|listen' ? 1 : null;
        },
        async listen(event, handler) {
          if (event === 'quorvantelix://close-requested') sinks.push(handler);
          return () => undefined;
        },
      }),
    );
    const closeRequested = async () => {
      for (const sink of [...sinks]) sink({ event: 'quorvantelix://close-requested', payload: null });
      await new Promise((r) => setTimeout(r, 0));
    };
    const destroys = () => calls.filter((c) => c === 'plugin:window|destroy').length;

    await closeRequested();
    expect(destroys()).toBe(1);
    const unlisten = await onCloseRequested((e) => e.preventDefault());
    await closeRequested();
    expect(destroys()).toBe(1);
    unlisten();
    unlisten();
    await closeRequested();
    expect(destroys()).toBe(2);
  });

  it('runs close handlers in order until one prevents the close, and closes once when none does', async () => {
    const shell = fakeShell({ 'plugin:window|destroy': () => null });
    const ran: string[] = [];
    let firstPrevents = false;
    await onCloseRequested((e) => {
      ran.push('first');
      if (firstPrevents) e.preventDefault();
    });
    const offSecond = await onCloseRequested(() => void ran.push('second'));
    shell.broadcast('quorvantelix://close-requested', null);
    await new Promise((r) => setTimeout(r, 0));
    expect(ran).toEqual(['first', 'second']);
    expect(shell.calls.filter((c) => c.cmd === 'plugin:window|destroy')).toHaveLength(1);
    firstPrevents = true;
    shell.broadcast('quorvantelix://close-requested', null);
    await new Promise((r) => setTimeout(r, 0));
    expect(ran).toEqual(['first', 'second', 'first']);
    expect(shell.calls.filter((c) => c.cmd === 'plugin:window|destroy')).toHaveLength(1);
    offSecond();
  });

  it('lets a close go ahead only when the handler does not prevent it', async () => {
    const shell = fakeShell({ 'plugin:window|destroy': () => null });
    let prevent = true;
    await onCloseRequested((e) => {
      if (prevent) e.preventDefault();
    });
    shell.broadcast('quorvantelix://close-requested', null);
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.calls.some((c) => c.cmd === 'plugin:window|destroy')).toBe(false);
    prevent = false;
    shell.broadcast('quorvantelix://close-requested', null);
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.calls.filter((c) => c.cmd === 'plugin:window|destroy')).toEqual([
      { cmd: 'plugin:window|destroy', args: { label: 'main' } },
    ]);
  });
});

describe('http transport answers', () => {
  afterEach(() => vi.restoreAllMocks());
  const answer = (body: string, status = 200) =>
    vi.spyOn(globalThis, 'fetch').mockImplementation(async () => new Response(body, { status }));

  // Texts that look like the list's own punctuation inside strings, escapes and nested values.
  const list = Array.from({ length: 12000 }, (_, i) => ({
    id: `meeting-${i}`,
    matchContext: i % 2 ? 'a, b ] } [ { "quoted" \\ back\\' : `line ${i} é 🎉`,
    nested: [{ at: i, tail: ']' }],
    none: null,
  }));

  it('parses a large list slice by slice into the same value as a whole parse', async () => {
    const body = ` ${JSON.stringify(list)}\n`;
    expect(body.length).toBeGreaterThan(SLICED_PARSE_FROM);
    answer(body);
    expect(await httpTransport().invoke('api_search_transcripts', { query: 'a' })).toEqual(list);
  });

  it.each([
    ['a cut-off list', JSON.stringify(list).slice(0, -40)],
    ['a list followed by more text', `${JSON.stringify(list)} trailing`],
  ])('answers %s with its text, as a short answer that is not JSON', async (_, body) => {
    answer(body);
    expect(await httpTransport().invoke('x', {})).toBe(body);
  });

  it('rejects a call given up on while its large answer is read, without a value', async () => {
    answer(JSON.stringify(list));
    const controller = new AbortController();
    const call = httpTransport().invoke('api_search_transcripts', { query: 'a' }, { signal: controller.signal });
    controller.abort();
    await expect(call).rejects.toEqual(expect.any(String));
  });
});
