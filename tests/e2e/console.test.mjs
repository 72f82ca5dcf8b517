// The log console from a page against the real headless core, with a stub terminal program on PATH
// that records its arguments and runs what follows "-e": the console follows the very log file the
// core writes, a toggle closes it again, and hiding with none open still answers.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, it } from 'node:test';
import { freshHome, invokeFromPage, launchBrowser, openPage, removeHome, startCore } from './harness.mjs';

const home = freshHome();
const bin = join(home, 'bin');
const calls = join(home, 'terminal-calls.txt');
const pids = join(home, 'terminal-pids.txt');
let core;
let browser;

before(async () => {
  mkdirSync(bin);
  const stub = join(bin, 'x-terminal-emulator');
  writeFileSync(
    stub,
    '#!/bin/sh\nfor a in "$@"; do printf \'%s\\n\' "$a" >> "$STUB_CALLS"; done\necho $$ >> "$STUB_PIDS"\nshift\nexec "$@"\n',
  );
  chmodSync(stub, 0o755);
  core = await startCore({
    home,
    env: { PATH: `${bin}:${process.env.PATH}`, STUB_CALLS: calls, STUB_PIDS: pids },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
  removeHome(home);
});

const lines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);

function argvOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  } catch {
    return [];
  }
}

// Over once it has gone or is left as a zombie of the core, which never reaps the user's terminal.
function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] === 'Z';
  } catch {
    return true;
  }
}

// Waits for a state of other processes, which send no event to wait on.
async function eventually(condition, what, limitMs = 30000) {
  const deadline = Date.now() + limitMs;
  while (!condition()) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

it('opens a console on the core log file, toggles it closed and hides with none open', async () => {
  const page = await openPage(browser, core, '/404');
  const logFile = join(home, 'state', 'Quorvantelix v2', 'quorvantelix.log');
  assert.ok(existsSync(logFile), 'the core writes its log file');

  assert.deepEqual(await invokeFromPage(page, 'toggle_console'), { ok: true, value: 'Console opened in Terminal' });
  await eventually(() => lines(pids).length === 1, 'the terminal to start');
  assert.deepEqual(lines(calls), ['-e', 'tail', '-F', logFile]);
  const pid = Number(lines(pids)[0]);
  await eventually(() => argvOf(pid).join(' ') === `tail -F ${logFile}`, 'the console to follow the log');

  assert.deepEqual(await invokeFromPage(page, 'toggle_console'), { ok: true, value: 'Console closed' });
  await eventually(() => ended(pid), 'the console to end');

  assert.deepEqual(await invokeFromPage(page, 'hide_console'), { ok: true, value: 'Console closed' });
  assert.equal(lines(pids).length, 1, 'nothing more was started');
  await page.context().close();
});
