// The desktop window as a suite drives it: the program in window mode on a private X server, started
// by Debian's WebKitWebDriver (the WebDriver server of WebKitGTK) with the switch that lets an
// automation session drive its own web view, and a W3C WebDriver client (selenium-webdriver, used as
// a plain client of that server: it downloads nothing).
//
//   const win = await startWindow({ home, env });   // resolves once the main page has loaded
//   const page = win.page;                           // evaluate / waitForFunction / click ...
//   await win.stop();
//
// `page` offers the part of playwright's Page that the shared walk steps (walk.mjs) and the
// harness's page helpers use, so one description of a path runs in Chromium and in the window.
import { execFile, spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { afterEach } from 'node:test';
import { SOURCE_DIR, binaryPath, freeLoopbackPort, homeEnv } from './harness.mjs';

const requireFromWebui = createRequire(join(SOURCE_DIR, 'webui', 'package.json'));
const { Builder, By, Key } = requireFromWebui('selenium-webdriver');

export const APP_ORIGIN = 'quorvantelix://localhost';
// The switch the program must be started with to accept an automation session.
export const AUTOMATION_SWITCH = '--automation';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A private X server on a free display; resolves { display, stop }.
export async function startXvfb({ startTimeoutMs = 20000 } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x800x24'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const display = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('Xvfb named no display in time')), startTimeoutMs);
    child.once('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
    createInterface({ input: child.stdio[3] }).once('line', (line) => {
      clearTimeout(timer);
      resolve(`:${line.trim()}`);
    });
  });
  return {
    display,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

// What the page offers a step, over a WebDriver session.
export class WindowPage {
  // `display` and `pid` (a function giving the program's process id) name the window on its X server.
  constructor(driver, { display = null, pid = () => null } = {}) {
    this.driver = driver;
    this.display = display;
    this.pid = pid;
  }

  async goto(path) {
    await this.driver.get(`${APP_ORIGIN}${path}`);
  }

  // Goes to `path` inside the running page, as its own links do (the page is not loaded again).
  async navigate(path) {
    await this.evaluate((to) => {
      window.history.pushState(null, '', to);
      window.dispatchEvent(new PopStateEvent('popstate', { state: null }));
    }, path);
    await this.waitForFunction((to) => location.pathname + location.search === to, path, { what: `the page at ${path}` });
  }

  async url() {
    return this.driver.getCurrentUrl();
  }

  // Runs `fn(arg)` (or the expression text `fn`) in the page and resolves with its awaited value.
  async evaluate(fn, arg = null) {
    const body = typeof fn === 'function' ? `(${fn.toString()})(${JSON.stringify(arg)})` : fn;
    const answer = await this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(async () => (${body})).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (e) => done({ ok: false, error: String((e && e.stack) || e) }));`,
    );
    if (!answer.ok) throw new Error(`in the window's page: ${answer.error}`);
    return answer.value;
  }

  // Resolves once `fn(arg)` is truthy in the page; fails after `timeout` naming `what`.
  async waitForFunction(fn, arg = null, { timeout = 30000, what = fn.toString() } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const value = await this.evaluate(fn, arg);
      if (value) return value;
      if (Date.now() > deadline) {
        const shown = await this.evaluate(() => `${location.href}\n${document.body?.innerText ?? ''}`).catch(String);
        throw new Error(`the window never showed: ${what}\nit showed: ${shown.slice(0, 1500)}`);
      }
      await sleep(100);
    }
  }

  waitForTimeout(ms) {
    return sleep(ms);
  }

  // Clicks, as a user's pointer does, the first shown element matching `css` whose text contains
  // `text` (any, without one); waits for it up to `timeout`.
  async click(css, { text = null, timeout = 30000 } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      for (const el of await this.#found(css)) {
        try {
          if (!(await el.isDisplayed())) continue;
          if (text !== null && !(await el.getText()).includes(text)) continue;
          await el.click();
          return;
        } catch (error) {
          if (!/stale|not interactable|intercepted/i.test(String(error))) throw error;
        }
      }
      if (Date.now() > deadline) throw new Error(`no shown ${css}${text === null ? '' : ` with "${text}"`} to click`);
      await sleep(100);
    }
  }

  // Replaces the text of the first shown field matching `css` by `text`, typed as a user types it.
  async fill(css, text, { timeout = 30000 } = {}) {
    const el = await this.#shown(css, timeout);
    // One sequence at a time: WebKitWebDriver lost the typed text of a single chord-and-text one.
    await el.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await el.sendKeys(Key.BACK_SPACE);
    await el.sendKeys(text);
  }

  // Presses `key` (playwright's names: "Enter", "Escape", "Control+Enter") in the first shown
  // element matching `css`.
  async press(css, key, { timeout = 30000 } = {}) {
    const names = { Control: Key.CONTROL, Shift: Key.SHIFT, Alt: Key.ALT, Enter: Key.ENTER, Escape: Key.ESCAPE, Tab: Key.TAB };
    const parts = key.split('+').map((k) => names[k] ?? k);
    const el = await this.#shown(css, timeout);
    await el.sendKeys(parts.length > 1 ? Key.chord(...parts) : parts[0]);
  }

  // The elements matching `css` now; none when one of them went away while they were being found
  // (WebKitWebDriver then fails the whole search as stale), so the caller looks again.
  async #found(css) {
    try {
      return await this.driver.findElements(By.css(css));
    } catch (error) {
      if (/stale/i.test(String(error))) return [];
      throw error;
    }
  }

  async #shown(css, timeout) {
    const deadline = Date.now() + timeout;
    for (;;) {
      for (const el of await this.#found(css)) {
        try {
          if (await el.isDisplayed()) return el;
        } catch (error) {
          if (!/stale/i.test(String(error))) throw error;
        }
      }
      if (Date.now() > deadline) throw new Error(`no shown ${css} in the window`);
      await sleep(100);
    }
  }

  // The pages open in the program (the main window's, and any a page opened).
  async pageCount() {
    return (await this.driver.getAllWindowHandles()).length;
  }

  // Sets the window's outer size and gives it the keyboard, as a desktop's window manager does. The
  // private X server has none: its keyboard goes to the window under the pointer, which stays at the
  // screen's middle, so a window made smaller than that loses it (its page then matches no :focus,
  // and a focused control draws neither its ring nor what shows only while focused).
  async resize({ width, height }) {
    await this.driver.manage().window().setRect({ width, height });
    const pid = this.pid();
    if (!this.display || !pid) return;
    await new Promise((resolve, reject) =>
      execFile(
        'xdotool',
        ['search', '--sync', '--all', '--onlyvisible', '--pid', String(pid), '--name', '.', 'windowfocus', '--sync'],
        { env: { ...process.env, DISPLAY: this.display }, timeout: 30000 },
        (error, _out, stderr) => (error ? reject(new Error(`xdotool could not focus the window: ${stderr || error}`)) : resolve()),
      ),
    );
  }

  // The inner size of the window's view.
  size() {
    return this.evaluate(() => ({ width: window.innerWidth, height: window.innerHeight }));
  }
}

// The process id of the program a WebKitWebDriver server `serverPid` started, or null.
function programPid(serverPid) {
  try {
    for (const task of readdirSync(`/proc/${serverPid}/task`))
      for (const child of readFileSync(`/proc/${serverPid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean))
        if (readFileSync(`/proc/${child}/comm`, 'utf8').trim() === 'quorvantelix') return Number(child);
  } catch {
    // the server is gone
  }
  return null;
}

// The last `count` lines of `text`.
const tail = (text, count) => text.split('\n').slice(-count).join('\n');

// After a failed case, prints the end of the program's own log file (its warnings and errors; the
// lines below them go only to a terminal) and of the driver's output, so a failure on a loaded
// machine shows what the core did around it. Called once at the top of a suite with a function
// that gives the suite's running window.
export function printLogsOfFailures(current) {
  afterEach((t) => {
    const win = current();
    if (t.passed || !win) return;
    process.stderr.write(`--- the program's log at the failure of "${t.name}":\n${win.logTail()}\n---\n`);
  });
}

// Starts WebKitWebDriver on a private X server and, through it, the program for an automation
// session; resolves once the main window's page has loaded. `env` adds variables for the program.
export async function startWindow({ home, env: extra = {}, startTimeoutMs = 90000 } = {}) {
  const xvfb = await startXvfb();
  const port = await freeLoopbackPort();
  const env = { ...process.env, ...homeEnv(home), ...extra, DISPLAY: xvfb.display };
  env.QUORVANTELIX_TTS_PORT ??= String(await freeLoopbackPort());
  delete env.QUORVANTELIX_HEADLESS;
  delete env.WAYLAND_DISPLAY;
  // Pages painted by the CPU: the private X server has no GPU, and the web process's GPU painting
  // threads on Mesa's software GL were seen to crash it under load (a general protection fault in
  // swrast_dri), which ends the automation session.
  env.WEBKIT_SKIA_ENABLE_CPU_RENDERING ??= '1';
  // The program's own log goes to the driver's standard error.
  const server = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  server.stdout.on('data', (d) => (log += d));
  server.stderr.on('data', (d) => (log += d));
  const serverExited = new Promise((resolve) => server.once('exit', resolve));
  const stopServer = async () => {
    if (server.exitCode === null && server.signalCode === null) server.kill('SIGTERM');
    await serverExited;
    await xvfb.stop();
  };
  let driver;
  try {
    const deadline = Date.now() + startTimeoutMs;
    for (;;) {
      try {
        driver = await new Builder()
          .usingServer(`http://127.0.0.1:${port}`)
          .withCapabilities({
            browserName: 'quorvantelix',
            'webkitgtk:browserOptions': { binary: binaryPath(), args: [AUTOMATION_SWITCH] },
          })
          .build();
        break;
      } catch (error) {
        // The server may not listen yet.
        if (!/ECONNREFUSED/.test(String(error)) || Date.now() > deadline) throw error;
        await sleep(100);
      }
    }
    await driver.manage().setTimeouts({ script: 60000, pageLoad: 60000 });
    const page = new WindowPage(driver, { display: xvfb.display, pid: () => programPid(server.pid) });
    await page.waitForFunction(() => document.readyState === 'complete' && location.protocol === 'quorvantelix:', null, {
      timeout: startTimeoutMs,
      what: 'the main page loaded',
    });
    return {
      page,
      driver,
      log: () => log,
      logTail: () => {
        const file = join(homeEnv(home).XDG_STATE_HOME, 'Quorvantelix v2', 'quorvantelix.log');
        const own = existsSync(file) ? tail(readFileSync(file, 'utf8'), 200) : `(no log at ${file})`;
        return `${own}\n--- the driver's output:\n${tail(log, 40)}`;
      },
      display: xvfb.display,
      // The program's process id (WebKitWebDriver's child), or null once it is gone.
      programPid: () => programPid(server.pid),
      async stop() {
        try {
          await driver.quit();
        } catch {
          // the program may be gone already
        }
        await stopServer();
      },
    };
  } catch (error) {
    await stopServer();
    throw new Error(`${error}\nlog:\n${log}`);
  }
}
