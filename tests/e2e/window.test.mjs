// The desktop window as a user meets it: the program's own GTK + WebKitGTK window on a private X
// server, driven over WebDriver (window_driver.mjs), one program for the whole suite. First launch to
// the home page at the window's default size; a recording and every imported format play and seek
// in the window's media player; a report's links stay in the page (a timestamp seeks and plays, a
// web link goes to the desktop opener once, neither opens a second page); a meeting opens at the top
// of its report. The meeting steps are the ones the Chromium suites walk (walk.mjs). The first hour's
// table at the window's size holds here too where the window can show it: with no reachable model
// host each onboarding download says what is missing and what to do, with its Try Again in reach,
// and the setup finished over it stays finished; Settings offers Quit (the way out without a tray);
// a freshly opened meeting started from the keyboard plays without a second press, and one read for
// 10 s before Play plays within a second, into the suite's sound server.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  HOME_BUTTON_SHOWN,
  WINDOW_DEFAULT_SIZE,
  callOk,
  completeOnboardingIn,
  freshHome,
  removeHome,
  report,
  startAiProvider,
  storeMeetingReport,
} from './harness.mjs';
import { startPulse } from './pulse.mjs';
import { resizeView } from './keyboard.mjs';
import {
  AUDIO_FORMATS,
  ONBOARDING_SMALL_VIEWS,
  ONBOARDING_TOP,
  fakeOpener,
  recordingLoads,
  playsAtOnceAfterReading,
  recordingPlaysSeeksAndResumes,
  reportAtTop,
  seedMeetingWithAudio,
  timestampLinkSeeksAndPlays,
  toastsOver,
  webLinkOpensOnceOutside,
} from './walk.mjs';
import { printLogsOfFailures, startWindow } from './window_driver.mjs';

const WAIT_MS = 60000;
// Words no download failure may show a user: a transfer library's, an address, a port.
const RAW_WORDS = /127\.0\.0\.1|port \d|curl|Could not connect|Couldn't|https?:\/\/|resolve host/i;

// Why the centre of the first element matching `css` is not that element (or inside it), or null.
const notTopmost = (css) =>
  page.evaluate((selector) => {
    const el = document.querySelector(selector);
    if (!el) return 'not shown';
    el.scrollIntoView({ block: 'nearest' });
    const box = el.getBoundingClientRect();
    const [x, y] = [box.left + box.width / 2, box.top + box.height / 2];
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return `centre ${x},${y} is off-screen`;
    const hit = document.elementFromPoint(x, y);
    return hit === el || el.contains(hit) ? null : `covered by ${hit?.tagName} "${(hit?.textContent ?? '').trim().slice(0, 40)}"`;
  }, css);

const REPORT = [
  '# Weekly review',
  '',
  'See the [site](https://example.test/docs) for the figures.',
  '',
  ...Array.from({ length: 30 }, (_, i) => `- point ${i + 1} of the review`),
  '',
  '| Topic | Time stamp |',
  '| --- | --- |',
  '| Budget | 0:25 |',
].join('\n');

let home;
let pulse;
let provider;
let win;
let page;
let opened;
let recordings;

printLogsOfFailures(() => win);

before(async () => {
  home = freshHome();
  const opener = fakeOpener(home);
  opened = opener.opened;
  pulse = await startPulse();
  provider = await startAiProvider();
  win = await startWindow({ home, env: { ...pulse.env, PATH: opener.path } });
  page = win.page;
});

after(async () => {
  await win?.stop();
  await provider?.stop();
  await pulse?.stop();
  if (home) removeHome(home);
});

describe('the desktop window', () => {
  it('opens at its default size on the first launch and reaches the home page once set up', async () => {
    assert.deepEqual(await page.size(), WINDOW_DEFAULT_SIZE);
    await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.innerText.includes('Get Started')), null, {
      timeout: WAIT_MS,
      what: 'the welcome of a first launch',
    });
    // No model host answers here (a closed loopback port): the download step says so in words.
    await page.click('button', { text: 'Get Started' });
    await page.click('button', { text: "Let's Go" });
    await page.waitForFunction(
      () => ['Transcription Engine', 'Summary Engine'].every((n) => document.querySelector(`section[aria-label="${n}"][data-status="error"]`)),
      null,
      { timeout: WAIT_MS, what: 'both download cards failed' },
    );
    const problems = [];
    for (const name of ['Transcription Engine', 'Summary Engine']) {
      const said = await page.evaluate((n) => document.querySelector(`section[aria-label="${n}"]`).innerText, name);
      if (!/could not reach the model server.*HF_ENDPOINT/s.test(said) || RAW_WORDS.test(said)) problems.push(`${name} reads ${JSON.stringify(said)}`);
      const why = await notTopmost(`section[aria-label="${name}"] button`);
      if (why) problems.push(`${name} Try Again ${why}`);
    }
    const toasts = await page.evaluate(() => [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.innerText));
    if (toasts.some((t) => RAW_WORDS.test(t))) problems.push(`a toast reads ${JSON.stringify(toasts)}`);
    const whyIndicator = await notTopmost('ol[aria-label="Setup steps"]');
    if (whyIndicator) problems.push(`the step indicator ${whyIndicator}`);
    for (const size of [WINDOW_DEFAULT_SIZE, ...ONBOARDING_SMALL_VIEWS]) {
      await resizeView(page, size);
      for (const over of await page.evaluate(toastsOver, ONBOARDING_TOP)) problems.push(`at ${size.width} × ${size.height} ${over}`);
    }
    await resizeView(page, WINDOW_DEFAULT_SIZE);
    assert.deepEqual(problems, []);

    // The page's own save of the download step lands before the setup is finished over it; a save
    // of the page that comes later finds the finished record and keeps it.
    for (const deadline = Date.now() + WAIT_MS; (await callOk(page, 'get_onboarding_status'))?.current_step !== 3; ) {
      if (Date.now() > deadline) throw new Error('the download step was never saved');
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    await completeOnboardingIn(page);
    await page.goto('/');
    await page.waitForFunction(HOME_BUTTON_SHOWN, null, {
      timeout: WAIT_MS,
      what: 'the home page',
    });
    recordings = await callOk(page, 'get_default_recordings_folder_path');
    assert.equal(await page.pageCount(), 1);
  });

  it('offers Quit in Settings, the way out on a desktop without a tray', async () => {
    await page.navigate('/settings');
    await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.innerText === 'Quit Quorvantelix'), null, {
      timeout: WAIT_MS,
      what: 'the Quit button of General settings',
    });
    const why = await page.evaluate(() => {
      const el = [...document.querySelectorAll('button')].find((b) => b.innerText === 'Quit Quorvantelix');
      el.scrollIntoView({ block: 'center' });
      const box = el.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return hit === el || el.contains(hit) ? null : `covered by ${hit?.tagName}`;
    });
    assert.equal(why, null);
  });

  it('plays a freshly opened meeting started from the keyboard, without a second press', async () => {
    const id = await seedMeetingWithAudio(page, recordings, { title: 'Fresh call', folder: 'fresh-call', seconds: 30 });
    await page.goto(`/meeting-details?id=${id}`);
    await recordingLoads(page, { seconds: 30 });
    await page.evaluate(() => {
      window.__playPressed = null;
      window.__timeMoved = null;
      const a = document.querySelector('audio');
      a.addEventListener('timeupdate', () => {
        if (window.__timeMoved === null && a.currentTime > 0) window.__timeMoved = performance.now();
      });
      document.querySelector('button[aria-label="Play recording"]').addEventListener('keydown', () => (window.__playPressed = performance.now()));
    });
    await page.press('button[aria-label="Play recording"]', 'Enter');
    await page.waitForFunction(() => window.__timeMoved !== null, null, { timeout: WAIT_MS, what: 'the time moving after Play' });
    // How long the time took to move after the key: a figure for the report, not a pass mark.
    report('window.play_to_time_moving_ms', await page.evaluate(() => Math.round(window.__timeMoved - (window.__playPressed ?? window.__timeMoved))));
    await page.click('button[aria-label="Pause playback"]');
  });

  it('plays at once a meeting that was open a while before Play, into the sound server', async () => {
    const id = await seedMeetingWithAudio(page, recordings, { title: 'Read first', folder: 'read-first', seconds: 30 });
    await page.goto(`/meeting-details?id=${id}`);
    await recordingLoads(page, { seconds: 30 });
    report('window.play_after_10s_open_ms', await playsAtOnceAfterReading(page, { openMs: 10000, streams: () => pulse.pactl('list', 'short', 'sink-inputs') }));
  });

  it('plays a recording, pauses, seeks and resumes', async () => {
    const id = await seedMeetingWithAudio(page, recordings, { title: 'Recorded call', folder: 'recorded-call', seconds: 60 });
    await page.goto(`/meeting-details?id=${id}`);
    await recordingLoads(page, { seconds: 60 });
    await recordingPlaysSeeksAndResumes(page);
  });

  it('plays every format the import takes', async () => {
    const failed = [];
    for (const { ext, name = ext, args, lengthKnown } of AUDIO_FORMATS) {
      const id = await seedMeetingWithAudio(page, recordings, { title: `Imported ${name}`, folder: `imported-${name}`, ext, args, seconds: 30 });
      // Opened from inside the page, as the meeting list does; a format that fails is opened once
      // more by a fresh load (a player that once failed in a loaded run is told apart from a format
      // that never plays), and only the second failure counts.
      let lastError = null;
      for (let attempt = 0; attempt < 2; attempt++) {
        if (attempt === 0) await page.navigate(`/meeting-details?id=${id}`);
        else await page.goto(`/meeting-details?id=${id}`);
        try {
          await recordingLoads(page, { seconds: 30, lengthKnown });
          await page.click('button[aria-label="Play recording"]');
          await page.waitForFunction(() => {
            const a = document.querySelector('audio');
            return a && !a.paused && a.currentTime > 0.2;
          }, null, { timeout: WAIT_MS, what: `${name} playing` });
          await page.click('button[aria-label="Pause playback"]');
          lastError = null;
          break;
        } catch (error) {
          lastError = error;
        }
      }
      if (lastError) failed.push(`${name}: ${String(lastError).split('\n')[0]}`);
    }
    assert.deepEqual(failed, []);
  });

  it('opens a meeting at the top of its report; its links stay in the page', async () => {
    const id = await seedMeetingWithAudio(page, recordings, { title: 'Weekly review', folder: 'weekly-review', seconds: 60 });
    await storeMeetingReport(page, provider, id, { markdown: REPORT });
    await page.goto(`/meeting-details?id=${id}`);
    await reportAtTop(page);
    await recordingLoads(page, { seconds: 60 });
    await timestampLinkSeeksAndPlays(page, { text: '0:25', seconds: 25 });
    await webLinkOpensOnceOutside(page, { text: 'site', url: 'https://example.test/docs', opened });
    assert.equal(await page.pageCount(), 1);
  });
});
