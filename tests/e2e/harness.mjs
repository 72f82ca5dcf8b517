// End-to-end harness: the real core in headless mode and Debian's Chromium driven by playwright-core.
//
//   const core = await startCore();            // fresh HOME and XDG folders unless given
//   const browser = await launchBrowser();
//   const page = await openPage(browser, core, '/people');
//   ...
//   await browser.close(); await core.stop();
//
// The core's first stdout line is "Quorvantelix listening on http://127.0.0.1:<port>/?token=<token>".
// The token opens one session, once: startCore() uses it as a browser's first load does and keeps
// the session, whose cookie signIn() gives each browser context (as every window of one browser
// shares it). A second launch of the program prints a fresh address (core.freshAddress()). QV_BINARY names the program (ctest sets it); QV_E2E_REPORT, when set, names a JSON file
// that report() appends measurements to.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const SOURCE_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const requireFromWebui = createRequire(join(SOURCE_DIR, 'webui', 'package.json'));
const { chromium } = requireFromWebui('playwright-core');

// The size the program's main window opens at, read from the window configuration: every page
// opens at it, so a suite walks its paths in the room a user of the window has.
export const WINDOW_DEFAULT_SIZE = (() => {
  const config = join(SOURCE_DIR, 'src', 'app', 'context.cpp');
  const source = readFileSync(config, 'utf8');
  const side = (name) => Number(new RegExp(`\\bmain\\.${name} = (\\d+);`).exec(source)?.[1]);
  const [width, height] = [side('width'), side('height')];
  if (!width || !height) throw new Error(`no main window size in ${config}`);
  return { width, height };
})();

const LISTENING = /^Quorvantelix listening on (http:\/\/127\.0\.0\.1:(\d+))\/\?token=([0-9a-f]+)( \(port \d+ is taken, .*\))?$/;

export function binaryPath() {
  return process.env.QV_BINARY ?? join(SOURCE_DIR, 'build', 'quorvantelix');
}

// A fresh folder standing for the user's home, with the XDG folders below it.
const CLOSED_MODEL_HOST = 'http://127.0.0.1:9';

export function freshHome() {
  const home = mkdtempSync(join(tmpdir(), 'qv-e2e-'));
  for (const d of ['data', 'state', 'config', 'runtime', 'cache']) mkdirSync(join(home, d), { mode: 0o700 });
  return home;
}

export function homeEnv(home) {
  return {
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
    XDG_CACHE_HOME: join(home, 'cache'),
  };
}

// The program's data folder below a home's XDG data folder.
export const APP_DATA_FOLDER = 'com.morvek.quorvantelix-v2';

// A headless launch listens on the port its last launch kept, and a home's first launch on the
// program's one default port: suites running side by side would all want that one, and a suite that
// restarts its core on the same port could find it taken by another's. So a home that has kept no
// port yet is given a free one of its own, as if its last launch had listened there.
async function keepPortOfItsOwn(dataHome) {
  if (!dataHome) return;
  const file = join(dataHome, APP_DATA_FOLDER, 'headless_port');
  if (existsSync(file)) return;
  mkdirSync(dirname(file), { recursive: true, mode: 0o700 });
  writeFileSync(file, `${await freeLoopbackPort()}\n`, { mode: 0o600 });
}

// Starts the core headless; resolves once it prints its listening line. `env` adds variables (such
// as a private PulseAudio server); `port` fixes the port, so a restarted core keeps the page origin
// (and with it the page's storage).
export async function startCore({ home = freshHome(), startTimeoutMs = 60000, env: extra = {}, port } = {}) {
  const env = { ...process.env, ...homeEnv(home), ...extra, QUORVANTELIX_HEADLESS: '1' };
  // No core reaches a model host outside the machine: unless a suite names its fake, every host it
  // could fetch from is a closed loopback port.
  for (const name of ['HF_ENDPOINT', 'REGISTRY_URL', 'MODEL_REGISTRY_URL']) env[name] ??= CLOSED_MODEL_HOST;
  // A speech-server port of this core's own, so suites running side by side never meet on the default.
  env.QUORVANTELIX_TTS_PORT ??= String(await freeLoopbackPort());
  delete env.QUORVANTELIX_PORT;
  if (port) env.QUORVANTELIX_PORT = String(port);
  else await keepPortOfItsOwn(env.XDG_DATA_HOME);
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(binaryPath(), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  const line = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`no listening line in time; log:\n${log}`)), startTimeoutMs);
    lines.once('line', (l) => {
      clearTimeout(timer);
      resolve(l);
    });
    exited.then((code) => reject(new Error(`core exited (${code}) before listening; log:\n${log}`)));
  });
  const match = LISTENING.exec(line);
  if (!match) throw new Error(`unexpected first line: ${line}`);
  const session = await openSession(match[1], match[3]);
  return {
    home,
    // The listening line as printed (with its note when the port of the last launch was taken).
    line,
    origin: match[1],
    port: Number(match[2]),
    session,
    url: (path = '/') => `${match[1]}${path}`,
    // A second launch of the program with this core's environment: resolves with the fresh address
    // it prints, once it has exited.
    async freshAddress() {
      const second = spawn(binaryPath(), [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
      let out = '';
      second.stdout.on('data', (d) => (out += d));
      const code = await new Promise((resolve) => second.once('exit', (c, signal) => resolve(c ?? signal)));
      const fresh = LISTENING.exec(out.trim());
      if (code !== 0 || !fresh) throw new Error(`second launch ended ${code} and printed: ${out}`);
      return `${fresh[1]}/?token=${fresh[3]}`;
    },
    log: () => log,
    pid: child.pid,
    // Ends the core at once, as a crash would.
    async kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      return exited;
    },
    // Ends the core (SIGTERM, then SIGKILL after the limit); resolves with its exit status.
    async stop(limitMs = 30000) {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
      const status = await exited;
      clearTimeout(timer);
      return status;
    },
  };
}

// Uses a launch token as a browser's first page load does; resolves with the session its redirect's
// cookie carries.
async function openSession(origin, token) {
  const response = await fetch(`${origin}/?token=${token}`, { redirect: 'manual' });
  const cookie = /^quorvantelix_session=([0-9a-f]{64});/.exec(response.headers.get('set-cookie') ?? '');
  if (response.status !== 303 || !cookie) throw new Error(`the launch token opened no session (${response.status})`);
  return cookie[1];
}

// Gives a browser context the session of `core`, as the browser holds it after the first load.
export async function signIn(context, core) {
  await context.addCookies([
    { name: 'quorvantelix_session', value: core.session, url: core.origin, httpOnly: true, sameSite: 'Strict' },
  ]);
  return context;
}

// A loopback port that was free a moment ago.
export function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function modelHostPath() {
  return process.env.QV_FAKE_MODEL_HOST ?? join(SOURCE_DIR, 'build', 'tests', 'qv_fake_model_host');
}

// The fake model-hosting service (tests/fakes/model_host_main.cpp) serving every file below `folder`
// under the URL path `prefix`. `url` is its base address (for HF_ENDPOINT); `requests` lists the
// paths asked for so far, in order; `nextRequest(pred)` resolves with the first path, logged or
// still to come, for which `pred` holds.
export async function startModelHost(folder, prefix, { startTimeoutMs = 30000 } = {}) {
  const child = spawn(modelHostPath(), [folder, prefix], { stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const requests = [];
  const waiters = new Set();
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`model host did not start; log:\n${log}`)), startTimeoutMs);
    child.once('exit', (code) => reject(new Error(`model host exited (${code}); log:\n${log}`)));
    lines.on('line', (line) => {
      const listening = /^Model host listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (listening) {
        clearTimeout(timer);
        resolve(listening[1]);
        return;
      }
      const request = /^GET (\S+)/.exec(line);
      if (!request) return;
      requests.push(request[1]);
      for (const w of [...waiters]) if (w.pred(request[1])) (waiters.delete(w), w.resolve(request[1]));
    });
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  return {
    url,
    requests,
    nextRequest(pred) {
      const seen = requests.find(pred);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve) => waiters.add({ pred, resolve }));
    },
    async stop() {
      child.stdin.end();
      return exited;
    },
  };
}

// A session bus of our own, in `folder`, that starts no services itself: only what a test puts on it
// answers there. `env` holds its address; end `bus` to stop it.
export async function startSessionBus(folder, { readyTimeoutMs = 20000 } = {}) {
  const config = join(folder, 'bus.conf');
  writeFileSync(
    config,
    `<busconfig><type>session</type><listen>unix:dir=${join(folder, 'runtime')}</listen><auth>EXTERNAL</auth>` +
      '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>' +
      '<allow own="*"/></policy></busconfig>',
  );
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('dbus-daemon printed no address')), readyTimeoutMs);
    bus.once('exit', (code) => reject(new Error(`dbus-daemon exited (${code})`)));
    createInterface({ input: bus.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
  return { bus, env: { DBUS_SESSION_BUS_ADDRESS: address } };
}

// A private Secret Service for the core's provider keys: a session bus of our own with an unlocked
// gnome-keyring-daemon on it, keeping its keyring in a fresh folder. `env` holds the bus address
// for startCore; stop() ends both and removes the folder.
export async function startSecretService({ readyTimeoutMs = 20000 } = {}) {
  const keyringHome = freshHome();
  const { bus, env } = await startSessionBus(keyringHome, { readyTimeoutMs });
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: { ...process.env, ...homeEnv(keyringHome), ...env },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  keyring.stdin.end('qv-test'); // unlocks (and creates) the login keyring
  const stopAll = async () => {
    for (const child of [keyring, bus]) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    }
    removeHome(keyringHome);
  };
  // Ready once an item can be stored (a probe outside the program's own schema).
  const probe = () =>
    new Promise((resolve) => {
      const tool = spawn('secret-tool', ['store', '--label=probe', 'qv-probe', '1'], {
        env: { ...process.env, ...env },
        stdio: ['pipe', 'ignore', 'ignore'],
      });
      tool.stdin.end('x');
      tool.once('exit', (code) => resolve(code === 0));
    });
  const deadline = Date.now() + readyTimeoutMs;
  while (!(await probe())) {
    if (Date.now() > deadline) {
      await stopAll();
      throw new Error('the keyring never became ready');
    }
  }
  return { env, stop: stopAll };
}

export function removeHome(home) {
  // A child of the core may still be closing a file under the folder as it goes: retried.
  rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
}

// Headless Chromium with nothing running in the background. playwright-core gives every launch a
// fresh profile folder of its own (--user-data-dir is its to set); HOME points at a fresh folder too.
// `env` is added to the browser's environment (a suite's sound daemon, for the page to play into).
export async function launchBrowser({ env = {} } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, ...env, HOME: profile },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

// A new browser context authenticated against `core`, with a page of the window's default size
// opened at `path`.
export async function openPage(browser, core, path = '/', { beforeLoad } = {}) {
  const context = await signIn(await browser.newContext({ viewport: WINDOW_DEFAULT_SIZE }), core);
  const page = await context.newPage();
  page.on('pageerror', (e) => (page.qvErrors ??= []).push(String(e)));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(core.url(path));
  return page;
}

// Runs `fn(bridge, arg)` inside the page, with `bridge` the page's own bridge module (the build
// manifest names its file). Resolves with what `fn` returns.
export async function withBridge(page, fn, arg = null) {
  // Evaluated through the browser's debugging protocol, which the page policy does not govern; the
  // code the page itself runs stays under the policy.
  return page.evaluate(`(async () => {
    const manifest = await (await fetch('/_app/manifest.json')).json();
    const bridge = await import('/' + manifest['src/core/bridge.ts'].file);
    return (${fn.toString()})(bridge, ${JSON.stringify(arg)});
  })()`);
}

// Emits `event` from the page and resolves once the page has heard it: a listener added now runs
// after the page's own ones, so they have handled the event by then.
export function emitHeard(page, event, payload, limitMs = 30000) {
  return withBridge(
    page,
    async (bridge, [e, p, limit]) => {
      let heard;
      const got = new Promise((resolve) => (heard = resolve));
      const unlisten = await bridge.listen(e, () => heard());
      let timer;
      const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`the page did not hear its own "${e}" within ${limit} ms`)), limit);
      });
      try {
        await bridge.emit(e, p);
        await Promise.race([got, late]);
      } finally {
        clearTimeout(timer);
        unlisten();
      }
    },
    [event, payload, limitMs],
  );
}

// Calls a command through the page bridge; resolves { ok, value } or { ok: false, error }.
export function invokeFromPage(page, cmd, args = {}) {
  return withBridge(
    page,
    async (bridge, [c, a]) => {
      try {
        return { ok: true, value: await bridge.invoke(c, a) };
      } catch (e) {
        return { ok: false, error: e };
      }
    },
    [cmd, args],
  );
}

export function report(name, value) {
  const line = JSON.stringify({ name, value });
  console.log(`[e2e report] ${line}`);
  if (process.env.QV_E2E_REPORT) appendFileSync(process.env.QV_E2E_REPORT, line + '\n');
}

// A finished onboarding and a created database, so every page shows the main window: the state a
// user has after the first-launch setup.
export async function completeOnboarding(browser, core) {
  const page = await openPage(browser, core, '/404');
  await completeOnboardingIn(page);
  await page.context().close();
}

// Truthy once the main window shows its way home, in either state of the sidebar: the rail's icon
// button (named by its label) or the open sidebar's button (named by its text). The sidebar starts
// open in a window wider than 900 px and closed in a narrower one, and a window that was narrower
// while the page mounted keeps it closed. An expression evaluated in the page (both drivers'
// waitForFunction take one).
export const HOME_BUTTON_SHOWN = `[...document.querySelectorAll('button')].some(
  (b) => b.getAttribute('aria-label') === 'Recording studio' || b.innerText.trim() === 'Recording studio')`;

// "home" once the main window shows (as HOME_BUTTON_SHOWN), "onboarding" while the onboarding does.
const MAIN_WINDOW_OR_ONBOARDING = `(${HOME_BUTTON_SHOWN} && 'home') ||
  (document.querySelector('[data-slot="onboarding"]') && 'onboarding')`;

// The same, through a page that is open already (the desktop window's, say). A page that shows the
// onboarding saves its own progress a second after each change, and a save still on its way can
// land over the record written here. With `untilHome` (a page of the window driver), the record is
// written again until a page loaded after it shows the main window rather than the onboarding.
export async function completeOnboardingIn(page, { untilHome = false } = {}) {
  for (let attempt = 0; ; attempt++) {
    // Through the core's own command: its store file is not open to the page.
    await withBridge(page, async (bridge) => {
      await bridge.invoke('save_onboarding_status_cmd', {
        status: {
          version: '1.0',
          completed: true,
          current_step: 4,
          model_status: { parakeet: 'downloaded', summary: 'downloaded' },
          last_updated: new Date().toISOString(),
        },
      });
    });
    if (attempt === 0) await openDatabase(page);
    if (!untilHome) return;
    await page.goto('/');
    const shown = await page.waitForFunction(MAIN_WINDOW_OR_ONBOARDING, null, {
      timeout: 60000,
      what: 'the home page or the onboarding',
    });
    if (shown === 'home') return;
    if (attempt >= 3) throw new Error('the onboarding came back each time it was completed');
  }
}

// A first launch has no database until the onboarding creates one.
async function openDatabase(page) {
  const first = await invokeFromPage(page, 'check_first_launch');
  if (first.ok && first.value === true) {
    const created = await invokeFromPage(page, 'initialize_fresh_database');
    if (!created.ok) throw new Error(`initialize_fresh_database failed: ${JSON.stringify(created)}`);
  }
  // A first launch's page creates the database itself: its file exists a moment before the core
  // has it open, so the core is asked until it answers from it.
  const deadline = Date.now() + 30000;
  for (;;) {
    const answer = await invokeFromPage(page, 'api_get_meetings');
    if (answer.ok) break;
    if (Date.now() > deadline) throw new Error(`the database never opened: ${JSON.stringify(answer.error)}`);
    await page.waitForTimeout(100);
  }
}

// ---------------------------------------------------------------------------------------------
// Page helpers shared by the suites that record.

export async function callOk(page, cmd, args = {}) {
  const outcome = await invokeFromPage(page, cmd, args);
  assert.equal(outcome.ok, true, `${cmd} failed: ${JSON.stringify(outcome.error)}`);
  return outcome.value;
}

export async function coreHas(page, cmd) {
  const outcome = await invokeFromPage(page, cmd);
  return !(outcome.ok === false && outcome.error === `Command ${cmd} not found`);
}

// The home page offers its dock once the core's device list names a microphone: the core's own
// list of the private daemon's devices. A core without the command fails here, not later.
export async function answerDeviceListIfMissing(context, page) {
  const devices = await callOk(page, 'get_audio_devices');
  assert.ok(
    devices.some((d) => d.device_type === 'Input'),
    `the core lists no microphone: ${JSON.stringify(devices)}`,
  );
}

// The transcript lines the page shows, top to bottom (time, speaker and text of each).
export function shownLines(page) {
  return page.locator('.qv-segment, [data-slot="transcript-view"] > li').allInnerTexts();
}

// The home page may open its interrupted-meetings dialog by itself while a kept copy exists (a
// suite may keep one on purpose); it is dismissed so the dock can be reached.
export async function startFromDock(page, { limitMs = 60000 } = {}) {
  for (let attempt = 0; ; attempt++) {
    try {
      if (await page.getByRole('dialog').count()) await page.keyboard.press('Escape');
      await page.getByRole('radio', { name: 'Meeting' }).first().click({ timeout: 5000 });
      await page.getByRole('button', { name: 'Start recording', exact: true }).click({ timeout: 5000 });
      break;
    } catch (e) {
      if (attempt >= 5) throw e;
      await page.keyboard.press('Escape');
    }
  }
  await page.getByText('Recording in progress', { exact: true }).waitFor({ timeout: limitMs });
}

// ---------------------------------------------------------------------------------------------
// The fake cloud chat APIs (tests/fakes/ai_provider_main.cpp) as a program. `url` is its base
// address; `reply(path, content, delayMs)` scripts the chat reply of `path`; `release()` ends held
// replies; `count(path)` resolves with the requests `path` has had.

export function aiProviderPath() {
  return process.env.QV_FAKE_AI_PROVIDER ?? join(SOURCE_DIR, 'build', 'tests', 'qv_fake_ai_provider');
}

export async function startAiProvider({ startTimeoutMs = 30000 } = {}) {
  const child = spawn(aiProviderPath(), [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const lines = createInterface({ input: child.stdout });
  const answers = [];
  const waiting = [];
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`AI provider did not start; log:\n${log}`)), startTimeoutMs);
    child.once('exit', (code) => reject(new Error(`AI provider exited (${code}); log:\n${log}`)));
    lines.on('line', (line) => {
      const listening = /^AI provider listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (listening) {
        clearTimeout(timer);
        resolve(listening[1]);
        return;
      }
      const w = waiting.shift();
      if (w) w(line);
      else answers.push(line);
    });
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  const send = (command) =>
    new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(command + '\n');
    });
  const ok = async (command) => {
    const answer = await send(command);
    if (answer !== 'ok') throw new Error(`AI provider refused "${command}": ${answer}`);
  };
  return {
    url,
    reply: (path, content, delayMs = 0) => ok(`reply ${path} ${delayMs} ${JSON.stringify(content)}`),
    release: () => ok('release'),
    async count(path) {
      return Number((await send(`count ${path}`)).replace(/^count /, ''));
    },
    async stop() {
      child.stdin.end();
      return exited;
    },
  };
}

// Makes the fake's "/custom" endpoint (model "m") the summary model, as the settings would.
export async function useCustomEndpointModel(page, fakeUrl) {
  await callOk(page, 'api_save_custom_openai_config', { endpoint: `${fakeUrl}/custom`, apiKey: null, model: 'm' });
  await callOk(page, 'api_save_model_config', {
    provider: 'custom-openai',
    model: 'm',
    whisperModel: 'large-v3',
    apiKey: null,
    ollamaEndpoint: null,
  });
}

// A report `summary` is stored for `meetingId` over a finished first run of the summary job against
// the fake's custom endpoint (`fake` from startAiProvider).
export async function storeMeetingReport(page, fake, meetingId, summary, limitMs = 30000) {
  await useCustomEndpointModel(page, fake.url);
  await fake.reply('/custom/chat/completions', '# First run\n\n- one point\n');
  await callOk(page, 'api_process_transcript', {
    text: 'Line 1\nLine 2',
    model: 'custom-openai',
    modelName: 'm',
    meetingId,
    chunkSize: 40000,
    overlap: 1000,
    customPrompt: '',
    templateId: 'standard_meeting',
    summaryLanguage: null,
  });
  const deadline = Date.now() + limitMs;
  for (;;) {
    const record = await callOk(page, 'api_get_summary', { meetingId });
    if (record.status === 'completed') break;
    assert.notEqual(record.status, 'failed', JSON.stringify(record));
    assert.ok(Date.now() < deadline, `the first run did not finish: ${JSON.stringify(record)}`);
    await page.waitForTimeout(200);
  }
  await callOk(page, 'api_save_meeting_summary', { meetingId, summary });
}
