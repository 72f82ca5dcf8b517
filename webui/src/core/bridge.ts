// The page bridge: the only module that talks to the shell. Everything above it calls `invoke`,
// `listen`, `emit`, the store plugin and the small helpers below.
//
// Two transports:
// - window mode: the WebKit script message handler. The shell injects the object that owns the
//   handler's secret as window.__QUORVANTELIX_INTERNALS__; this module is its only user, but for the
//   exported pages' head script, which asks for the first screen's reads through it (services/headReads.ts).
// - headless mode: `POST /ipc/<command>` with a JSON body (answer 200 with the JSON result, or an
//   error status with the JSON rejection value) and one `GET /events` Server-Sent Events stream whose
//   messages are `{ "event": name, "payload": value }`. The page's session cookie authenticates both.
//
// Event payloads only ever arrive as parsed JSON; listeners get them in emission order.

export type UnlistenFn = () => void;

export interface BridgeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: BridgeEvent<T>) => void;

// `signal` lets a caller give up on an answer it no longer wants: the call rejects and, in a
// browser, the page never reads or parses what the core sends.
export interface InvokeOptions {
  signal?: AbortSignal;
}

export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>, options?: InvokeOptions): Promise<unknown>;
  // Delivers every broadcast of `event`; resolves once the subscription is live, so an event emitted
  // after it resolves is delivered.
  listen(event: string, sink: (payload: unknown) => void): Promise<UnlistenFn>;
  // The URL under which the page loads a local file the core has granted.
  fileUrl(path: string): string;
  // Headless only: sends a file the user chose in the browser to the core, which keeps it until the
  // command it is for has used it. The window mode has the core's own file dialogs instead.
  upload?(use: UploadUse, file: Blob, name: string): Promise<UploadedFile>;
  discardUpload?(id: string): Promise<void>;
}

// What a browser-side file is for: an audio import or a summary context document.
export type UploadUse = 'audio' | 'document';

// A file the core holds for the page: `path` stands where a file dialog's choice would.
export interface UploadedFile {
  id: string;
  path: string;
  name: string;
}

interface InjectedBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): Promise<() => void>;
  // The window's address of a local file: its loopback file server, which WebKit's media player
  // loads from (it refuses the asset scheme).
  convertFileSrc?(path: string): string;
}

const rejectAs = (error: unknown): never => {
  throw rejectionText(error);
};

// Normalises a rejection value to the plain text the pages show (the shell rejects with a string).
export function rejectionText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

// Answers past this many characters that are a list are parsed a slice at a time, with the page's
// thread given back between slices: parsing a list of many megabytes at once would hold it for
// hundreds of milliseconds.
export const SLICED_PARSE_FROM = 1 << 20;
const SLICE_CHARS = 1 << 18;

// The next turn of the event loop, after waiting input and rendering had theirs.
function nextTurn(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

// JSON.parse for a top-level array, one slice of whole elements after another; null when the text
// is not a well-formed array (the caller then parses it as a whole, with its usual outcome).
async function parseArraySliced(text: string, signal?: AbortSignal): Promise<unknown[] | null> {
  let at = 0;
  while (at < text.length && /\s/.test(text[at]!)) at++;
  if (text[at] !== '[') return null;
  const out: unknown[] = [];
  const take = (from: number, to: number) => {
    const slice = text.slice(from, to);
    if (slice.trim() === '') return;
    for (const item of JSON.parse(`[${slice}]`) as unknown[]) out.push(item);
  };
  let from = at + 1;
  let sliceEnd = from + SLICE_CHARS;
  let depth = 0;
  let inString = false;
  try {
    for (let i = from; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (inString) {
        if (c === 0x5c) i++;
        else if (c === 0x22) inString = false;
      } else if (c === 0x22) {
        inString = true;
      } else if (c === 0x7b || c === 0x5b) {
        depth++;
      } else if (c === 0x7d || c === 0x5d) {
        if (depth > 0) {
          depth--;
          continue;
        }
        take(from, i);
        return text.slice(i + 1).trim() === '' ? out : null;
      } else if (c === 0x2c && depth === 0 && i >= sliceEnd) {
        take(from, i);
        from = i + 1;
        sliceEnd = from + SLICE_CHARS;
        await nextTurn();
        signal?.throwIfAborted();
      }
    }
  } catch (error) {
    if (signal?.aborted) throw error;
    return null;
  }
  return null;
}

export function httpTransport(base = ''): Transport {
  let ready: Promise<void> | null = null;
  const sinks = new Map<number, { event: string; sink: (payload: unknown) => void }>();
  let nextSink = 1;
  const open = (): Promise<void> => {
    ready ??= new Promise<void>((resolve) => {
      const source = new EventSource(`${base}/events`, { withCredentials: true });
      source.onopen = () => resolve();
      source.onmessage = (message: MessageEvent<string>) => {
        let parsed: unknown;
        try {
          parsed = JSON.parse(message.data);
        } catch {
          return;
        }
        if (typeof parsed !== 'object' || parsed === null) return;
        const { event, payload } = parsed as { event?: unknown; payload?: unknown };
        if (typeof event !== 'string') return;
        for (const entry of [...sinks.values()]) if (entry.event === event) entry.sink(payload ?? null);
      };
    });
    return ready;
  };
  return {
    async invoke(cmd, args, options) {
      const signal = options?.signal;
      let response: Response;
      let text: string;
      try {
        response = await fetch(`${base}/ipc/${encodeURIComponent(cmd)}`, {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
          signal,
        });
        text = await response.text();
      } catch (error) {
        throw rejectionText(error);
      }
      let value: unknown = null;
      const sliced = text.length >= SLICED_PARSE_FROM ? await parseArraySliced(text, signal).catch(rejectAs) : null;
      if (sliced !== null) {
        value = sliced;
      } else if (text.length > 0) {
        try {
          value = JSON.parse(text);
        } catch {
          value = text;
        }
      }
      if (response.ok) return value;
      throw rejectionText(value);
    },
    async listen(event, sink) {
      const id = nextSink++;
      sinks.set(id, { event, sink });
      await open();
      return () => void sinks.delete(id);
    },
    fileUrl: (path) => `${base}/asset/${encodeURIComponent(path)}`,
    async upload(use, file, name) {
      let response: Response;
      try {
        response = await fetch(`${base}/upload/${use}`, {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/octet-stream', 'X-File-Name': encodeURIComponent(name) },
          body: file,
        });
      } catch (error) {
        throw `${name} could not be sent to Quorvantelix: ${rejectionText(error)}`;
      }
      const text = await response.text();
      let value: unknown = text;
      try {
        value = JSON.parse(text);
      } catch {
        // a plain-text refusal of the front door
      }
      if (response.ok) return value as UploadedFile;
      throw rejectionText(value);
    },
    async discardUpload(id) {
      await fetch(`${base}/upload/${encodeURIComponent(id)}`, { method: 'DELETE', credentials: 'same-origin' });
    },
  };
}

// Close handlers this page has registered with onCloseRequested.
let closeHandlers = 0;

export function webkitTransport(injected: InjectedBridge): Transport {
  // The core passes a close to the page while a page of the window has a close listener registered
  // with it. A registration of the page this one replaced can reach the core after the load that
  // dropped the page's old ones; a close passed to a page without a handler of its own then goes
  // ahead here, as the core would have let it, rather than doing nothing.
  void injected
    .listen(CLOSE_REQUESTED_EVENT, () => {
      if (closeHandlers > 0) return;
      injected
        .invoke('plugin:window|destroy', { label: 'main' })
        .catch((error: unknown) => console.error('[bridge] the window did not close:', error));
    })
    .catch((error: unknown) => console.error('[bridge] could not hear close requests:', error));
  return {
    async invoke(cmd, args, options) {
      let value: unknown;
      try {
        value = await injected.invoke(cmd, args);
      } catch (error) {
        throw rejectionText(error);
      }
      if (options?.signal?.aborted) throw rejectionText(options.signal.reason);
      return value;
    },
    listen: (event, sink) => injected.listen(event, (e) => sink(e.payload)),
    fileUrl: (path) => injected.convertFileSrc?.(path) ?? `asset://localhost/${encodeURIComponent(path)}`,
  };
}

function detectTransport(): Transport {
  const w = window as unknown as {
    webkit?: { messageHandlers?: Record<string, unknown> };
    __QUORVANTELIX_INTERNALS__?: InjectedBridge;
  };
  const injected = w.__QUORVANTELIX_INTERNALS__;
  if (injected && w.webkit?.messageHandlers?.quorvantelix) return webkitTransport(injected);
  return httpTransport();
}

// True inside the desktop window (the injected bridge), false in a browser on the headless core.
export function isWindowShell(): boolean {
  const w = window as unknown as { webkit?: { messageHandlers?: Record<string, unknown> }; __QUORVANTELIX_INTERNALS__?: unknown };
  return Boolean(w.__QUORVANTELIX_INTERNALS__ && w.webkit?.messageHandlers?.quorvantelix);
}

let transport: Transport | null = null;
let nextEventId = 1;

function current(): Transport {
  transport ??= detectTransport();
  return transport;
}

// Replaces the transport (tests).
export function setTransport(next: Transport | null): void {
  transport = next;
  // The close handlers were heard over the transport replaced.
  resetCloseHandlers();
}

// While the page holds its commands (the home page, until its first screen has been drawn), the
// commands asked for wait, but for the reads the first screen shows: each answer that came in
// meanwhile would take the page's thread for its part before the first screen could be drawn.
const FIRST_SCREEN_COMMANDS: ReadonlySet<string> = new Set(['check_first_launch', 'api_get_meetings']);
let held: Promise<void> | null = null;

// Holds commands (but the first screen's) until `until` settles; they then go out in the order asked.
export function holdCommandsUntil(until: Promise<void>): void {
  const gate: Promise<void> = until.then(
    () => undefined,
    () => undefined,
  );
  held = gate;
  void gate.then(() => {
    if (held === gate) held = null;
  });
}

// Calls a core command; resolves with its JSON result or rejects with the core's error text.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<T> {
  if (held && !FIRST_SCREEN_COMMANDS.has(cmd)) return held.then(() => current().invoke(cmd, args, options) as Promise<T>);
  return current().invoke(cmd, args, options) as Promise<T>;
}

export async function listen<T = unknown>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  let done = false;
  const off = await current().listen(event, (payload) => {
    if (done) return;
    try {
      callback({ event, id: nextEventId++, payload: payload as T });
    } catch (error) {
      console.error('[bridge] listener failed:', error);
    }
  });
  return () => {
    if (done) return;
    done = true;
    off();
  };
}

export async function once<T = unknown>(event: string, callback: EventCallback<T>): Promise<UnlistenFn> {
  const unlisten = await listen<T>(event, (e) => {
    unlisten();
    callback(e);
  });
  return unlisten;
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
}

export function convertFileSrc(path: string): string {
  return current().fileUrl(path);
}

// True when files come from the browser's own picker and drops (the page runs in a browser on the
// headless core); false in the desktop window, whose core opens its own file dialogs.
export function offersBrowserFiles(): boolean {
  if (typeof window === 'undefined') return false; // the static export renders without a page
  return current().upload !== undefined;
}

export function uploadFile(use: UploadUse, file: File): Promise<UploadedFile> {
  const t = current();
  if (!t.upload) return Promise.reject('Files are chosen in the program window.');
  return t.upload(use, file, file.name);
}

// Frees a file sent with uploadFile that no command will use; a failure only leaves it for the
// core's own clean-up.
export async function discardUpload(id: string): Promise<void> {
  try {
    await current().discardUpload?.(id);
  } catch (error) {
    console.warn('[bridge] Could not discard an upload:', error);
  }
}

export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

// The application data folder (the base directory code 14 of the path plugin).
export const APP_DATA_DIRECTORY = 14;
export function appDataDir(): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory: APP_DATA_DIRECTORY });
}

// Ends the program through the same exit as the tray's Quit.
export function quitApp(): Promise<void> {
  return invoke<void>('plugin:process|exit', { code: 0 });
}

export function relaunch(): Promise<void> {
  return invoke<void>('plugin:process|restart');
}

export function setWindowTitle(title: string): Promise<void> {
  return invoke<void>('plugin:window|set_title', { label: 'main', value: title });
}

// Window events the shell sends to the page.
export const DRAG_DROP_EVENT = 'quorvantelix://drag-drop';
export const DRAG_ENTER_EVENT = 'quorvantelix://drag-enter';
export const DRAG_LEAVE_EVENT = 'quorvantelix://drag-leave';
export const CLOSE_REQUESTED_EVENT = 'quorvantelix://close-requested';

export type DragDropEvent =
  | { type: 'enter'; paths: string[]; position: { x: number; y: number } }
  | { type: 'drop'; paths: string[]; position: { x: number; y: number } }
  | { type: 'leave' };

export async function onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
  const position = (p: unknown) => {
    const q = (p ?? {}) as { x?: number; y?: number };
    return { x: q.x ?? 0, y: q.y ?? 0 };
  };
  const paths = (p: unknown) => (Array.isArray(p) ? p.filter((x): x is string => typeof x === 'string') : []);
  type Drag = { paths?: unknown; position?: unknown };
  const offs = await Promise.all([
    listen<Drag>(DRAG_ENTER_EVENT, (e) =>
      handler({ type: 'enter', paths: paths(e.payload?.paths), position: position(e.payload?.position) }),
    ),
    listen<Drag>(DRAG_DROP_EVENT, (e) =>
      handler({ type: 'drop', paths: paths(e.payload?.paths), position: position(e.payload?.position) }),
    ),
    listen(DRAG_LEAVE_EVENT, () => handler({ type: 'leave' })),
  ]);
  return () => offs.forEach((off) => off());
}

export interface CloseRequestedEvent {
  preventDefault(): void;
  isPreventDefault(): boolean;
}

// Runs `handler` when the user asks to close the main window; unless it calls preventDefault, the
// close then goes ahead through the window plugin. The core passes the close request to the page
// only while the page has registered its listener with it (the event plugin's "listen"); otherwise
// it closes the window by itself.
// With several handlers (an editor's unsaved-changes guard, the close on a desktop without a tray),
// they run one after the other in the order they were registered; the first that prevents the close
// ends the round, and the window closes once, after all of them.
type CloseHandler = (event: CloseRequestedEvent) => void | Promise<void>;
const closeHandlerList: CloseHandler[] = [];
let closeDispatcher: Promise<UnlistenFn> | null = null;

function resetCloseHandlers(): void {
  closeHandlerList.length = 0;
  closeDispatcher = null;
}

function dispatchCloses(): Promise<UnlistenFn> {
  closeDispatcher ??= listen(CLOSE_REQUESTED_EVENT, async () => {
    const handlers = [...closeHandlerList];
    if (handlers.length === 0) return;
    let prevented = false;
    const event = { preventDefault: () => void (prevented = true), isPreventDefault: () => prevented };
    for (const run of handlers) {
      await run(event);
      if (prevented) return;
    }
    await invoke('plugin:window|destroy', { label: 'main' });
  });
  return closeDispatcher;
}

export async function onCloseRequested(handler: CloseHandler): Promise<UnlistenFn> {
  await dispatchCloses();
  closeHandlerList.push(handler);
  const off = () => {
    const at = closeHandlerList.indexOf(handler);
    if (at >= 0) closeHandlerList.splice(at, 1);
    // The last handler gone, the page stops hearing closes (the core closes by itself again).
    if (closeHandlerList.length === 0 && closeDispatcher) {
      const dispatcher = closeDispatcher;
      closeDispatcher = null;
      void dispatcher.then((unlisten) => unlisten());
    }
  };
  closeHandlers++;
  let eventId: number | null = null;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event: CLOSE_REQUESTED_EVENT });
  } catch (error) {
    console.error('[bridge] the core did not register the close listener:', error);
  }
  let ended = false;
  return () => {
    off();
    if (!ended) closeHandlers--;
    ended = true;
    if (eventId !== null)
      invoke('plugin:event|unlisten', { event: CLOSE_REQUESTED_EVENT, eventId }).catch((error: unknown) =>
        console.error('[bridge] the core did not drop the close listener:', error),
      );
  };
}

// A key-value store file of the shell (JSON in the app data folder), held through a resource id.
export class Store {
  private constructor(
    readonly rid: number,
    readonly path: string,
  ) {}

  static async load(path: string, options: Record<string, unknown> = {}): Promise<Store> {
    const rid = await invoke<number>('plugin:store|load', { path, options });
    return new Store(rid, path);
  }

  // The shell answers [value, exists].
  async get<T>(key: string): Promise<T | undefined> {
    const [value, exists] = await invoke<[T, boolean]>('plugin:store|get', { rid: this.rid, key });
    return exists ? value : undefined;
  }
  has(key: string): Promise<boolean> {
    return invoke<boolean>('plugin:store|has', { rid: this.rid, key });
  }
  set(key: string, value: unknown): Promise<void> {
    return invoke<void>('plugin:store|set', { rid: this.rid, key, value });
  }
  delete(key: string): Promise<boolean> {
    return invoke<boolean>('plugin:store|delete', { rid: this.rid, key });
  }
  keys(): Promise<string[]> {
    return invoke<string[]>('plugin:store|keys', { rid: this.rid });
  }
  save(): Promise<void> {
    return invoke<void>('plugin:store|save', { rid: this.rid });
  }
  reload(): Promise<void> {
    return invoke<void>('plugin:store|reload', { rid: this.rid });
  }
  close(): Promise<void> {
    return invoke<void>('plugin:resources|close', { rid: this.rid });
  }
}

export function load(path: string, options?: Record<string, unknown>): Promise<Store> {
  return Store.load(path, options);
}
