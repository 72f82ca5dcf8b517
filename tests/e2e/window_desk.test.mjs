// The desktop window's own desk work, as a user meets it on a private X server: one program for the
// whole suite, driven over WebDriver (window_driver.mjs), at the window's default size. What the web
// page cannot do by itself is done as the desktop does it, by X clients of the same server
// (desktop_user.py, xdotool, xclip):
// - an audio file chosen in the program's GTK file dialog by typing its path becomes a meeting;
// - a file dragged from another X client and dropped on the window (a real XDND drag through GTK:
//   pointer pressed, moved and released) opens the import with the dropped audio, and a drop with no
//   audio in it asks for one. Not proven: a drop from a file manager under a window manager or
//   Wayland, or of anything other than a list of file URIs;
// - every settings tab shows its own body;
// - "Copy Summary" and "Copy all" put the report and the transcript on the X clipboard;
// - the close button (WM_DELETE_WINDOW) hides the window: a recording goes on behind it and a second
//   launch brings the window back; with an unsaved report edit the page asks first, and a refusal
//   keeps the window and the edit;
// - the tray menu, read and clicked as a panel does (a StatusNotifier host on a private session bus,
//   tray_host.py): Quit during a recording ends the program with the meeting in the library, its
//   lines and its audio. Not proven: a panel other than this host;
// - on a desktop whose panel is gone, the close during a recording says where the program goes, how
//   to bring the window back and how to end it; Keep Window Open keeps it, Close Window hides it, and
//   Settings no longer speaks of a tray.
// The import and settings steps are the ones the Chromium suites walk (walk.mjs).
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import {
  HOME_BUTTON_SHOWN,
  SOURCE_DIR,
  WINDOW_DEFAULT_SIZE,
  binaryPath,
  callOk,
  completeOnboardingIn,
  freshHome,
  startSessionBus,
  homeEnv,
  removeHome,
  startAiProvider,
  storeMeetingReport,
} from './harness.mjs';
import { STAND_IN_SENTENCE, installParakeetModel } from './parakeet_models.mjs';
import { startPulse } from './pulse.mjs';
import { importByKeys, key, settingsTabsByKeys } from './keyboard.mjs';
import {
  SETTINGS_TAB_BODIES,
  clickUntilShown,
  importsChosenAudio,
  pressStart,
  seedMeetingWithAudio,
  settingsTabsShowTheirBodies,
  transcriptLine,
  writeAudio,
} from './walk.mjs';
import { printLogsOfFailures, startWindow } from './window_driver.mjs';

const WAIT_MS = 60000;
const DESKTOP_USER = join(SOURCE_DIR, 'tests', 'e2e', 'desktop_user.py');
const TRAY_HOST = join(SOURCE_DIR, 'tests', 'e2e', 'tray_host.py');
const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const REPORT = ['# Weekly review', '', '- the budget holds', '- the release moves to May', ''].join('\n');
const DISCARD_CONFIRMATION = 'You have unsaved summary changes. Leave and discard these changes?';

let home;
let pulse;
let provider;
let win;
let page;
let env; // what an X client of the window's server needs
let programEnv; // what a second launch of the program needs
let mainWindow; // the X id of the main window
let session; // the private session bus the tray registers on, and its StatusNotifier host

// Waits for `probe()` (awaited) to be truthy, up to `timeout`; fails naming `what`.
async function until(probe, what, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`never happened: ${what}`);
    await sleep(100);
  }
}

async function desktop(...args) {
  const { stdout } = await run('/usr/bin/python3', [DESKTOP_USER, ...args.map(String)], { env, timeout: WAIT_MS });
  return stdout;
}

// The program's top-level X windows: [{ id, shown, title }].
async function windows() {
  const out = await desktop('windows', win.programPid());
  return out
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [id, shown, ...title] = line.split(' ');
      return { id, shown: shown === '1', title: title.join(' ') };
    });
}

const mainShown = async () => (await windows()).some((w) => w.id === mainWindow && w.shown);

// What a paste would get from the X clipboard ('' while it holds nothing).
async function clipboard() {
  try {
    return (await run('xclip', ['-selection', 'clipboard', '-o'], { env, timeout: 10000 })).stdout;
  } catch {
    return '';
  }
}

// The window's close button, as the window system presses it.
async function pressClose() {
  await desktop('close', win.programPid());
}

// The program launched once more, as from the desktop's menu: it hands over to the running one and
// ends.
async function launchAgain() {
  const second = spawn(binaryPath(), [], { env: programEnv, stdio: 'ignore' });
  const code = await new Promise((resolve) => second.once('exit', (c, s) => resolve(c ?? s)));
  assert.equal(code, 0, 'the second launch failed');
}

// The user prompt the page raised (confirm or alert), or null.
async function openPrompt() {
  try {
    const alert = await win.driver.switchTo().alert();
    return { alert, text: await alert.getText() };
  } catch {
    return null;
  }
}

// The panel's side of the tray: the items of its menu as [id, label], or a click on one by label.
async function trayMenu() {
  const { stdout } = await run('/usr/bin/python3', [TRAY_HOST, 'menu', session.items], { env: session.env, timeout: WAIT_MS });
  return stdout
    .split('\n')
    .filter(Boolean)
    .map((l) => l.split('\t')[1]);
}
async function trayClick(label) {
  await run('/usr/bin/python3', [TRAY_HOST, 'click', session.items, label], { env: session.env, timeout: WAIT_MS });
}

// A session bus of the suite's own with a StatusNotifier host on it, for the program's tray.
async function startTrayHost() {
  const folder = freshHome();
  const { bus, env } = await startSessionBus(folder);
  const items = join(folder, 'tray-items');
  const host = spawn('/usr/bin/python3', [TRAY_HOST, 'watch', items], { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    host.once('exit', (code) => reject(new Error(`the tray host exited (${code})`)));
    host.stdout.once('data', resolve);
  });
  let said = '';
  host.stdout.on('data', (d) => (said += d));
  // The panel goes away (or comes back): resolves once the host says so.
  let state = 'back';
  const toggleHost = async (now) => {
    if (state === now) return;
    state = now;
    const before = said.length;
    host.kill('SIGUSR1');
    await until(async () => said.slice(before).includes(`host ${now}`), `the tray host ${now}`);
  };
  return {
    env: { ...process.env, ...env },
    busEnv: env,
    items,
    panelAway: () => toggleHost('away'),
    panelBack: () => toggleHost('back'),
    async stop() {
      for (const child of [host, bus]) {
        if (child.exitCode !== null || child.signalCode !== null) continue;
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      }
      removeHome(folder);
    },
  };
}

// `open()` opens the program's GTK file dialog; `file` is chosen in it as a user types a path: Ctrl+L
// opens its location field, the path is typed and Enter opens it. An Enter pressed while the dialog
// still reads the typed folder is passed over (seen in about one run of two), so it is pressed again
// until the dialog closes, as a user would.
async function chooseInFileDialog(open, file) {
  const before = new Set((await windows()).filter((w) => w.shown).map((w) => w.id));
  await open();
  const chooser = await until(async () => (await windows()).find((w) => w.shown && !before.has(w.id)), 'the file dialog shown');
  const chooserShown = async () => (await windows()).some((w) => w.id === chooser.id && w.shown);
  await run('xdotool', ['windowfocus', '--sync', chooser.id], { env });
  await run('xdotool', ['key', '--clearmodifiers', 'ctrl+l'], { env });
  await run('xdotool', ['type', '--delay', '5', file], { env });
  for (let press = 0; await chooserShown(); press++) {
    assert.ok(press < 10, 'the file dialog never took the typed path');
    await run('xdotool', ['windowfocus', '--sync', chooser.id], { env });
    await run('xdotool', ['key', 'Return'], { env });
    await until(async () => !(await chooserShown()), 'the file dialog closed', 5000).catch(() => null);
  }
}

printLogsOfFailures(() => win);

before(async () => {
  home = freshHome();
  installParakeetModel(home);
  pulse = await startPulse();
  provider = await startAiProvider();
  session = await startTrayHost();
  win = await startWindow({ home, env: { ...pulse.env, ...session.busEnv } });
  page = win.page;
  env = { ...process.env, DISPLAY: win.display };
  programEnv = { ...process.env, ...homeEnv(home), ...pulse.env, ...session.busEnv, DISPLAY: win.display };
  delete programEnv.QUORVANTELIX_HEADLESS;
  await completeOnboardingIn(page, { untilHome: true });
  await page.goto('/');
  await page.waitForFunction(HOME_BUTTON_SHOWN, null, {
    timeout: WAIT_MS,
    what: 'the home page',
  });
  const shown = await until(async () => {
    const list = (await windows()).filter((w) => w.shown);
    return list.length === 1 && list;
  }, 'the main window shown alone');
  mainWindow = shown[0].id;
});

after(async () => {
  await win?.stop();
  await session?.stop();
  await provider?.stop();
  await pulse?.stop();
  if (home) removeHome(home);
});

describe('importing audio into the window', () => {
  let inbox;

  before(() => {
    inbox = join(home, 'inbox');
    mkdirSync(join(inbox, 'a folder'), { recursive: true });
    execFileSync('espeak-ng', ['-s', '150', '-w', join(inbox, 'call notes.wav'), 'Hello everyone, thank you for joining the call.']);
    writeAudio(join(inbox, 'standup.WAV'), { seconds: 3, args: ['-c:a', 'pcm_s16le'] });
    writeFileSync(join(inbox, 'notes.txt'), 'not audio\n');
  });

  it('makes a meeting of a file whose path is typed into the file dialog', async () => {
    await page.goto('/');
    await clickUntilShown(page, 'button', {
      text: 'Import Audio',
      shows: () => [...document.querySelectorAll('[role="dialog"] button')].some((b) => b.innerText.includes('Select Audio File')),
      what: 'the import dialog',
    });
    await chooseInFileDialog(() => page.click('[role="dialog"] button', { text: 'Select Audio File' }), join(inbox, 'call notes.wav'));
    const id = await importsChosenAudio(page, { stem: 'call notes' });
    await page.waitForFunction((line) => document.body.innerText.includes(line), STAND_IN_SENTENCE, {
      timeout: WAIT_MS,
      what: 'the imported line on the meeting page',
    });
    const meetings = await callOk(page, 'api_get_meetings');
    assert.ok(meetings.some((m) => m.id === id && m.title === 'call notes'), JSON.stringify(meetings));
  });

  // The same walk as in Chromium (recording.test.mjs): the file dialog is the desktop's, typed into.
  it('imports an audio file by keys alone, the dialog holding the focus while open', async () => {
    await page.goto('/');
    await page.waitForFunction(HOME_BUTTON_SHOWN, null, { timeout: WAIT_MS, what: 'the home page' });
    const id = await importByKeys(page, {
      stem: 'standup',
      choose: () => chooseInFileDialog(() => key(page, 'Enter'), join(inbox, 'standup.WAV')),
    });
    assert.ok((await callOk(page, 'api_get_meetings')).some((m) => m.id === id && m.title === 'standup'));
  });

  it('opens the import with the audio among files dropped on the window, and asks for audio when none is', async () => {
    await page.goto('/');
    await page.waitForFunction(HOME_BUTTON_SHOWN, null, {
      timeout: WAIT_MS,
      what: 'the home page',
    });
    await desktop('drop', 550, 350, join(inbox, 'notes.txt'));
    await page.waitForFunction(() => document.body.innerText.includes('Please drop an audio file'), null, {
      timeout: WAIT_MS,
      what: 'the call for an audio file',
    });
    assert.equal(await page.evaluate(() => document.querySelectorAll('[role="dialog"]').length), 0);

    await desktop('drop', 550, 350, join(inbox, 'a folder'), join(inbox, 'standup.WAV'));
    await page.waitForFunction(() => document.querySelector('#import-title')?.value === 'standup', null, {
      timeout: WAIT_MS,
      what: 'the import dialog holding the dropped audio',
    });
    const shown = await page.evaluate(() => document.querySelector('[role="dialog"]').innerText);
    assert.match(shown, /Import Audio File/);
    assert.match(shown, /0:03 · .* · WAV/);
    await page.click('[role="dialog"] button', { text: 'Cancel' });
    await page.waitForFunction(() => !document.querySelector('[role="dialog"]'), null, { timeout: WAIT_MS, what: 'the import dialog closed' });
  });
});

describe('the window as the desktop shows it', () => {
  it('carries the program icon at the sizes a dock asks for, and the program name on every window', async () => {
    const rows = (await desktop('icons', win.programPid()))
      .split('\n')
      .filter(Boolean)
      .map((line) => {
        const [id, sizes, ...name] = line.split(' ');
        return { id, sizes: sizes === '-' ? [] : sizes.split(','), name: name.join(' ') };
      });
    const main = rows.find((r) => r.id === mainWindow);
    assert.ok(main, JSON.stringify(rows));
    for (const size of ['16x16', '32x32', '48x48', '128x128']) assert.ok(main.sizes.includes(size), `no ${size} icon: ${JSON.stringify(main)}`);
    // The window group's leader (what a file dialog without a title falls back to) reads the name
    // too, never the identifier.
    assert.deepEqual(rows.filter((r) => /com\.morvek/.test(r.name)), []);
  });
});

describe('settings in the window', () => {
  it('opens each tab with its own body', async () => {
    await page.goto('/settings');
    await settingsTabsShowTheirBodies(page);
  });

  // The same walk as in Chromium (settings.test.mjs), in the window at its default size.
  it('goes through every tab by keys alone, each passing the audit', async () => {
    assert.deepEqual(await page.size(), WINDOW_DEFAULT_SIZE);
    await page.goto('/settings');
    await settingsTabsByKeys(page, SETTINGS_TAB_BODIES);
  });
});

describe('the clipboard and the close button', () => {
  let meetingId;

  before(async () => {
    const recordings = await callOk(page, 'get_default_recordings_folder_path');
    meetingId = await seedMeetingWithAudio(page, recordings, {
      title: 'Weekly review',
      folder: 'weekly-review',
      seconds: 20,
      lines: [transcriptLine(1, { text: 'The budget holds.' }), transcriptLine(2, { text: 'We ship in May.' })],
    });
    await storeMeetingReport(page, provider, meetingId, { markdown: REPORT });
  });

  // Clicks `button` on the meeting page and waits until the X clipboard passes `holds`, or until the
  // page's copy fails (a rejected promise it leaves unhandled).
  async function copies(button, what, holds) {
    await page.goto(`/meeting-details?id=${meetingId}`);
    await page.waitForFunction(() => document.querySelector('.qv-report [contenteditable="true"]'), null, {
      timeout: WAIT_MS,
      what: 'the report editor',
    });
    await page.evaluate(() => {
      window.__copyFailures = [];
      window.addEventListener('unhandledrejection', (e) => window.__copyFailures.push(String(e.reason)));
    });
    await page.click(button);
    let last = '';
    const failures = await until(async () => {
      if (holds((last = await clipboard()))) return [];
      const failed = await page.evaluate(() => window.__copyFailures);
      return failed.length > 0 && failed;
    }, `${what} on the clipboard`).catch((error) => {
      throw new Error(`${error.message}; it held: ${JSON.stringify(last.slice(0, 300))}`);
    });
    assert.deepEqual(failures, [], `copying ${what} failed`);
  }

  it('puts the report on the desktop clipboard', async () => {
    await copies(
      'button[aria-label="Copy Summary"]',
      'the report',
      (text) =>
        text.includes(`**Meeting ID:** ${meetingId}`) &&
        /^# Weekly review$/m.test(text) &&
        /^\* the budget holds$/m.test(text) &&
        /^\* the release moves to May$/m.test(text),
    );
  });

  // "Copy all" reads the whole transcript from the core before the text is ready: WebKit takes the
  // write only while the page still handles the click, before its first wait.
  it('puts the transcript on the desktop clipboard', async () => {
    await copies(
      'button[title="Copy the full transcript"]',
      'the transcript',
      (text) =>
        text.startsWith(`# Transcript of the Meeting: ${meetingId} - `) &&
        /^\[00:03\] The budget holds\./m.test(text) &&
        /^\[00:06\] We ship in May\./m.test(text),
    );
  });

  it('asks before closing over an unsaved report edit; refused, the window and the edit stay', async () => {
    await page.goto(`/meeting-details?id=${meetingId}`);
    await page.waitForFunction(() => document.querySelector('.qv-report h1'), null, { timeout: WAIT_MS, what: 'the report heading' });
    await page.click('.qv-report h1');
    // The key presses go to the editor the click put the caret in: End (W3C's key U+E010), then the words.
    await win.driver.actions().sendKeys('\uE010', ' notes').perform();
    await page.waitForFunction(() => document.body.innerText.includes('Unsaved changes'), null, {
      timeout: WAIT_MS,
      what: 'the edit marked unsaved',
    });

    await pressClose();
    const asked = await until(openPrompt, 'the page asking before the close').catch(async (error) => {
      // Hidden: the close went ahead without asking the page; shown: the close was never handled.
      throw new Error(`${error.message} (the main window is ${(await mainShown()) ? 'still shown' : 'hidden'})`);
    });
    assert.equal(asked.text, DISCARD_CONFIRMATION);
    await asked.alert.dismiss();
    await page.waitForTimeout(500); // a close that went ahead anyway would have hidden the window by now
    assert.equal(await mainShown(), true, 'the refused close hid the window');
    assert.match(await page.evaluate(() => document.querySelector('.qv-report h1').innerText), /Weekly review notes/);

    await pressClose();
    const again = await until(openPrompt, 'the page asking again');
    await again.alert.accept();
    await until(async () => !(await mainShown()), 'the window hidden after the agreed close');
    await launchAgain();
    await until(mainShown, 'the window back after a second launch');
  });

  it('hides the window on close during a recording, which goes on until it is stopped', async () => {
    // Loaded afresh over the meeting page, whose close guard is gone with it: the close is the
    // core's own again.
    await page.goto('/');
    await pressStart(page);
    await page.waitForFunction(() => document.body.innerText.includes('Recording in progress'), null, {
      timeout: WAIT_MS,
      what: 'the recording started',
    });
    await pressClose();
    await until(async () => !(await mainShown()), 'the window hidden on close');
    const speech = pulse.say('Hello everyone, thank you for joining.');
    assert.equal(await callOk(page, 'is_recording'), true, 'the close ended the recording');
    await speech;
    assert.equal(await callOk(page, 'is_recording'), true, 'the recording ended behind the hidden window');

    await launchAgain();
    await until(mainShown, 'the window back after a second launch');
    await page.click('button[aria-label="Stop and save recording"]');
    await page.waitForFunction(() => location.pathname === '/meeting-details', null, {
      timeout: 5 * WAIT_MS,
      what: 'the saved recording opened',
    });
    assert.equal(await callOk(page, 'is_recording'), false);
  });
});

describe('a desktop without a tray', () => {
  const dialogText = () =>
    page.evaluate(() => {
      const d = document.querySelector('[role="dialog"]');
      return d ? d.innerText : null;
    });
  const closingText = async () => {
    await page.navigate('/settings?tab=general');
    return page.waitForFunction(
      () => {
        const said = [...document.querySelectorAll('p')].map((p) => p.innerText).find((t) => t.includes('Quit ends it'));
        return said && /closing the window/i.test(said) && said;
      },
      null,
      { timeout: WAIT_MS, what: 'what Settings says about closing the window' },
    );
  };

  it('says on close during a recording where the program goes and how to end it; the window stays or goes as chosen', async () => {
    await session.panelAway();
    try {
      const settingsSay = await closingText();
      assert.doesNotMatch(settingsSay, /running in the tray/, settingsSay);
      assert.match(settingsSay, /no tray/, settingsSay);

      await page.goto('/');
      await pressStart(page);
      await page.waitForFunction(() => document.body.innerText.includes('Recording in progress'), null, {
        timeout: WAIT_MS,
        what: 'the recording started',
      });
      await pressClose();
      const said = await until(dialogText, 'the page saying where the program goes');
      assert.match(said, /Quorvantelix keeps running without a window/, said);
      assert.match(said, /the recording goes on/, said);
      assert.match(said, /open Quorvantelix again from your applications/, said);
      assert.match(said, /Quit/, said);
      // The choices are within the window at its default size.
      assert.deepEqual(await page.size(), WINDOW_DEFAULT_SIZE);
      for (const label of ['Keep Window Open', 'Close Window', 'Quit Quorvantelix']) {
        const within = await page.evaluate((text) => {
          const b = [...document.querySelectorAll('[role="dialog"] button')].find((x) => x.innerText === text);
          const box = b?.getBoundingClientRect();
          return !!box && box.top >= 0 && box.bottom <= innerHeight && box.left >= 0 && box.right <= innerWidth;
        }, label);
        assert.ok(within, `${label} is not within the window`);
      }
      assert.equal(await mainShown(), true, 'the window went before the user chose');

      await page.click('[role="dialog"] button', { text: 'Keep Window Open' });
      await until(async () => (await dialogText()) === null, 'the question closed');
      assert.equal(await mainShown(), true, 'Keep Window Open hid the window');
      assert.equal(await callOk(page, 'is_recording'), true);

      await pressClose();
      await until(dialogText, 'the question asked again');
      // Pressed from inside the page: a pointer click waits for the window to draw after it, which a
      // window hidden by the click never does.
      await page.evaluate(() => {
        const b = [...document.querySelectorAll('[role="dialog"] button')].find((x) => x.innerText === 'Close Window');
        setTimeout(() => b.click(), 0);
      });
      await until(async () => !(await mainShown()), 'the window hidden after Close Window');
      assert.equal(await callOk(page, 'is_recording'), true, 'the close ended the recording');

      await launchAgain();
      await until(mainShown, 'the window back after a second launch');
      await page.click('button[aria-label="Stop and save recording"]');
      await page.waitForFunction(() => location.pathname === '/meeting-details', null, {
        timeout: 5 * WAIT_MS,
        what: 'the saved recording opened',
      });
    } finally {
      await session.panelBack();
    }
    // With the panel back, Settings says the tray again.
    assert.match(await closingText(), /running in the tray/);
  });
});

// Last: the quit ends the suite's program.
describe('the tray menu', () => {
  it('quits during a recording and keeps the meeting in the library, its lines and its audio', async () => {
    await page.goto('/');
    await pressStart(page);
    await page.waitForFunction(() => document.body.innerText.includes('Recording in progress'), null, {
      timeout: WAIT_MS,
      what: 'the recording started',
    });
    const folder = await callOk(page, 'get_meeting_folder_path');
    await pulse.say('Hello everyone, thank you for joining.');
    await page.waitForFunction((s) => document.body.innerText.includes(s), STAND_IN_SENTENCE.slice(0, 14), {
      timeout: WAIT_MS,
      what: 'a live line shown',
    });
    const menu = await until(async () => {
      const labels = await trayMenu();
      return labels.some((l) => l.includes('Stop Recording')) && labels;
    }, 'the tray menu of a recording');
    assert.ok(menu.includes('Quit'), `no Quit in ${menu}`);

    await trayClick('Quit');
    await until(() => win.programPid() === null, 'the program ended by Quit');
    const database = join(homeEnv(home).XDG_DATA_HOME, 'com.morvek.quorvantelix-v2', 'morquel_tavrine.sqlite');
    const rows = execFileSync('sqlite3', [
      '-separator',
      '|',
      database,
      'SELECT m.folder_path, (SELECT COUNT(*) FROM transcripts t WHERE t.meeting_id = m.id) FROM meetings m ' +
        `WHERE m.folder_path = '${folder.replaceAll("'", "''")}'`,
    ])
      .toString()
      .trim()
      .split('\n')
      .filter(Boolean);
    assert.equal(rows.length, 1, `the library holds ${rows.length} meetings of the recording`);
    assert.ok(Number(rows[0].split('|')[1]) >= 1, `the saved meeting has no lines: ${rows[0]}`);
    assert.ok(existsSync(join(folder, 'audio.mp4')), 'the meeting has no audio');
  });
});
