// Paths a user walks, written once for both drivers: Chromium on the headless core (a playwright
// Page, wrapped by chromiumPage) and the desktop window (WindowPage of window_driver.mjs). A step
// uses only what both offer: evaluate, waitForFunction, waitForTimeout, click(css, { text }),
// fill(css, text), press(css, key) and pageCount(); the harness's page helpers (callOk,
// storeMeetingReport) take either.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { SOURCE_DIR, callOk } from './harness.mjs';

const WAIT_MS = 30000;

// A playwright Page seen through the steps' common surface.
export function chromiumPage(page) {
  return {
    page,
    goto: (path) => page.goto(path),
    url: async () => page.url(),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    waitForFunction: (fn, arg, { timeout = WAIT_MS, what = null } = {}) =>
      page.waitForFunction(fn, arg, { timeout }).catch((error) => {
        throw what === null ? error : new Error(`the page never showed: ${what}\n${error.message}`);
      }),
    waitForTimeout: (ms) => page.waitForTimeout(ms),
    click: (css, { text = null, timeout = WAIT_MS } = {}) =>
      page.locator(css, text === null ? {} : { hasText: text }).first().click({ timeout }),
    pageCount: async () => page.context().pages().length,
    fill: (css, text, { timeout = WAIT_MS } = {}) => page.locator(`${css} >> visible=true`).first().fill(text, { timeout }),
    press: (css, key, { timeout = WAIT_MS } = {}) => page.locator(`${css} >> visible=true`).first().press(key, { timeout }),
  };
}

// The audio of each format the program writes or imports, made by ffmpeg from a steady tone.
// `lengthKnown: false`: WebKit's Ogg demuxer, reading a stream, does not learn the length (it plays,
// but cannot be sought); Chromium does.
export const AUDIO_FORMATS = [
  { ext: 'mp4', args: ['-c:a', 'aac'] }, // what a recording writes
  { ext: 'm4a', args: ['-c:a', 'aac'] },
  { ext: 'wav', args: ['-c:a', 'pcm_s16le'] },
  { ext: 'mp3', args: ['-c:a', 'libmp3lame'] },
  { ext: 'flac', args: ['-c:a', 'flac'] },
  { ext: 'ogg', args: ['-c:a', 'libopus'], lengthKnown: false },
  { ext: 'ogg', args: ['-c:a', 'libvorbis'], name: 'ogg-vorbis', lengthKnown: false },
  { ext: 'aac', args: ['-c:a', 'aac'] },
  { ext: 'mkv', args: ['-c:a', 'libopus'] },
  { ext: 'webm', args: ['-c:a', 'libopus'] },
  { ext: 'wma', args: ['-c:a', 'wmav2'] },
];

export function writeAudio(file, { seconds, args = ['-c:a', 'aac'], tone = true }) {
  const source = tone ? `sine=frequency=440:sample_rate=16000:duration=${seconds}` : 'anullsrc=r=16000:cl=mono';
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', source, '-t', String(seconds), '-ac', '1', ...args, file]);
}

// A stand-in for the desktop opener in `home`/bin that records what it was asked to open: the folder
// to put first on a core's PATH, and the file the opened addresses land in, one a line.
export function fakeOpener(home) {
  const bin = join(home, 'bin');
  mkdirSync(bin, { recursive: true });
  const opened = join(home, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return { path: `${bin}:${process.env.PATH}`, opened };
}

export function transcriptLine(i, over = {}) {
  return {
    id: `line-${i}`,
    text: `Line ${i}`,
    timestamp: new Date(Date.UTC(2026, 2, 4, 10, 0, i)).toISOString(),
    audio_start_time: i * 3,
    audio_end_time: i * 3 + 2,
    duration: 2,
    source: 'system:S1',
    ...over,
  };
}

// A saved meeting whose folder below `recordings` holds audio.<ext>; resolves its id.
export async function seedMeetingWithAudio(d, recordings, { title, folder, ext = 'mp4', seconds = 40, args, tone, lines }) {
  const dir = join(recordings, folder);
  mkdirSync(dir, { recursive: true });
  writeAudio(join(dir, `audio.${ext}`), { seconds, args, tone });
  const saved = await callOk(d, 'api_save_transcript', {
    meetingTitle: title,
    transcripts: lines ?? [transcriptLine(1), transcriptLine(2)],
    folderPath: dir,
    speakerNames: {},
  });
  assert.ok(saved.meeting_id, JSON.stringify(saved));
  return saved.meeting_id;
}

const audioState = () => {
  const a = document.querySelector('audio');
  if (!a) return null;
  return { paused: a.paused, time: a.currentTime, duration: a.duration, error: a.error ? a.error.code : null };
};

// The meeting page's player opened the recording (no error shown) and knows its length, unless
// `lengthKnown` is false.
export async function recordingLoads(d, { seconds, lengthKnown = true }) {
  await d.waitForFunction(
    ([want, known]) => {
      const a = document.querySelector('audio');
      if (document.body.innerText.includes('This recording could not be played')) return true;
      if (!a || a.readyState < 1) return false;
      return !known || (Number.isFinite(a.duration) && Math.abs(a.duration - want) < 1.5);
    },
    [seconds, lengthKnown],
    { timeout: WAIT_MS, what: `the player opened a ${seconds} s recording` },
  );
  const state = await d.evaluate(audioState);
  assert.equal(state?.error ?? null, null, `the player failed: ${JSON.stringify(state)}`);
  if (lengthKnown) assert.ok(Math.abs(state.duration - seconds) < 1.5, JSON.stringify(state));
}

// The open meeting was read for `openMs` before Play, as a user does: the time moves within
// `withinMs` of the press (played into the sound server the suite started, where a media pipeline
// that started its sound as late as the page had been open showed the fault), then Pause holds it.
// `streams()` lists the sound server's playback streams: the page's must be among them while it plays.
// Resolves how long the time took to move.
export async function playsAtOnceAfterReading(d, { streams, openMs = 10000, withinMs = 1000 }) {
  await d.evaluate(() => {
    window.__playPressed = null;
    window.__timeMoved = null;
    const a = document.querySelector('audio');
    a.addEventListener('timeupdate', () => {
      if (window.__playPressed !== null && window.__timeMoved === null && !a.paused && a.currentTime > 0) window.__timeMoved = performance.now();
    });
    document
      .querySelector('button[aria-label="Play recording"]')
      .addEventListener('click', () => (window.__playPressed = performance.now()), { capture: true, once: true });
  });
  // The wait is the user's reading, the condition under test: no event stands for it.
  await d.waitForTimeout(openMs);
  await d.click('button[aria-label="Play recording"]');
  await d.waitForFunction(() => window.__timeMoved !== null, null, { timeout: WAIT_MS, what: 'the time moving after Play' });
  const tookMs = await d.evaluate(() => Math.round(window.__timeMoved - window.__playPressed));
  assert.notEqual(streams().trim(), '', 'the page plays into no stream of the sound server');
  await d.click('button[aria-label="Pause playback"]');
  await d.waitForFunction(() => document.querySelector('audio')?.paused, null, { timeout: WAIT_MS, what: 'the player paused' });
  assert.ok(tookMs <= withinMs, `Play after ${openMs} ms open moved the time after ${tookMs} ms`);
  return tookMs;
}

// Play starts the recording, Pause holds it, Forward 15 seconds seeks, Play resumes from there.
export async function recordingPlaysSeeksAndResumes(d) {
  await d.click('button[aria-label="Play recording"]');
  await d.waitForFunction(() => {
    const a = document.querySelector('audio');
    return a && !a.paused && a.currentTime > 0.2;
  }, null, { timeout: WAIT_MS, what: 'the recording playing' });
  await d.click('button[aria-label="Pause playback"]');
  await d.waitForFunction(() => document.querySelector('audio')?.paused, null, { timeout: WAIT_MS, what: 'the player paused' });
  const state = () =>
    d.evaluate(() => {
      const a = document.querySelector('audio');
      return `paused ${a.paused}, time ${a.currentTime}, length ${a.duration}, ready ${a.readyState}, network ${a.networkState}, seeking ${a.seeking}`;
    });
  const at = () => d.evaluate(() => [document.querySelector('audio').currentTime, document.querySelector('audio').duration]);
  // On a loaded machine the pause can land late; 15 s further on must still be inside the
  // recording, so a late pause is first taken back with Rewind, as a user would.
  for (let [time, length] = await at(); time > length - 16 && time > 1; [time, length] = await at()) {
    await clickUntilShown(d, 'button[aria-label="Rewind 15 seconds"]', {
      shows: (from) => document.querySelector('audio').currentTime <= Math.max(0, from - 14.5),
      arg: time,
      what: `the player 15 s back from ${time} s`,
    });
  }
  const paused = await d.evaluate(() => document.querySelector('audio').currentTime);
  await clickUntilShown(d, 'button[aria-label="Forward 15 seconds"]', {
    shows: (from) => document.querySelector('audio').currentTime >= from + 14.5,
    arg: paused,
    what: `the player 15 s further on from ${paused} s`,
  }).catch(async (error) => {
    throw new Error(`${error.message} (the player: ${await state()})`);
  });
  // In the window, a press of Play right after a seek made while paused has been seen not to
  // resume (in about one run of four): the player stays paused, or says it plays while its time
  // stands still. The user's remedy is tried once (Pause if it claims to play, then Play); a player
  // that still does not resume fails, with its state.
  const resumed = (from) => {
    const a = document.querySelector('audio');
    return !a.paused && a.currentTime > from + 15;
  };
  for (let press = 0; ; press++) {
    if (!(await d.evaluate(() => document.querySelector('audio').paused))) {
      if (press > 0) await d.click('button[aria-label="Pause playback"]');
    }
    if (await d.evaluate(() => document.querySelector('audio').paused)) await d.click('button[aria-label="Play recording"]');
    try {
      await d.waitForFunction(resumed, paused, {
        timeout: press === 0 ? 10000 : WAIT_MS,
        what: 'playback resumed after the seek',
      });
      break;
    } catch (error) {
      if (press > 0) throw new Error(`${error.message} (the player: ${await state()})`);
    }
  }
  await d.click('button[aria-label="Pause playback"]');
}

// A recording-time link in the report seeks the player there and plays; it opens no page.
export async function timestampLinkSeeksAndPlays(d, { text, seconds }) {
  const pages = await d.pageCount();
  await d.click('.qv-report a', { text });
  await d.waitForFunction(
    (at) => {
      const a = document.querySelector('audio');
      return a && !a.paused && a.currentTime >= at && a.currentTime < at + 15;
    },
    seconds,
    { timeout: WAIT_MS, what: `playback from ${text}` },
  );
  assert.equal(await d.pageCount(), pages, 'the timestamp link opened another page');
  assert.match(await d.url(), /\/meeting-details/);
}

// A web link in the report goes to the desktop opener once (`opened`: the stand-in's record) and
// opens no page.
export async function webLinkOpensOnceOutside(d, { text, url, opened }) {
  const pages = await d.pageCount();
  const before = await d.url();
  await d.click('.qv-report a', { text });
  const lines = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter((l) => l === url) : []);
  const deadline = Date.now() + WAIT_MS;
  while (lines().length === 0) {
    assert.ok(Date.now() < deadline, 'the link never reached the opener');
    await d.waitForTimeout(100);
  }
  assert.equal(await d.url(), before);
  assert.equal(await d.pageCount(), pages, 'the web link opened another page');
  assert.equal(lines().length, 1, 'the link was opened more than once');
}

// Every scrolled box around the report is at its top.
export async function reportAtTop(d) {
  await d.waitForFunction(() => document.querySelector('.qv-report [contenteditable="true"]'), null, {
    timeout: WAIT_MS,
    what: 'the report editor',
  });
  const offsets = await d.evaluate(() => {
    const out = [];
    for (let el = document.querySelector('.qv-report'); el; el = el.parentElement)
      if (el.scrollTop !== 0) out.push(`${el.tagName}.${el.className}: ${el.scrollTop}`);
    if (document.scrollingElement && document.scrollingElement.scrollTop !== 0)
      out.push(`document: ${document.scrollingElement.scrollTop}`);
    return out;
  });
  assert.deepEqual(offsets, [], 'the report did not open at its top');
}

// The top of an onboarding step, which no toast may cover: its step indicator and its title; and the
// small views it is checked in too (1100 × 700 at 200 %, and 320 px wide).
export const ONBOARDING_TOP = [
  ['the step indicator', 'ol[aria-label="Setup steps"]'],
  ["the step's title", '[data-slot="onboarding"] h1'],
];
export const ONBOARDING_SMALL_VIEWS = [
  { width: 550, height: 350 },
  { width: 320, height: 640 },
];

// In the page: what a shown toast lies over among the elements matching the selectors of `[names]`
// (each a [label, css] pair), as "<label> under the toast "<text>"": empty when every one is clear.
export function toastsOver(names) {
  const box = (el) => el.getBoundingClientRect();
  const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const toasts = [...document.querySelectorAll('[data-sonner-toast]')].filter(
    (t) => parseFloat(getComputedStyle(t).opacity) > 0 && box(t).width > 0,
  );
  const found = [];
  for (const [label, css] of names)
    for (const el of document.querySelectorAll(css))
      for (const t of toasts) if (overlap(box(el), box(t))) found.push(`${label} under the toast "${t.innerText.trim().slice(0, 60)}"`);
  return found;
}

// ---------------------------------------------------------------------------------------------
// The recording road: a Meeting recording from the home page's dock, with speech from the private
// sound daemon (pulse.mjs), paused, resumed and stopped into a saved meeting.

const SHOWN_LINES = '.qv-segment, [data-slot="transcript-view"] > li';

export function shownLineTexts(d) {
  return d.evaluate((css) => [...document.querySelectorAll(css)].map((e) => e.innerText), SHOWN_LINES);
}

async function waitForText(d, text, { timeout = WAIT_MS } = {}) {
  await d.waitForFunction((t) => document.body.innerText.includes(t), text, { timeout, what: `"${text}"` });
}

// Waits for `predicate()` (run here, asking the core or the page) to hold; fails naming `what`.
async function waitUntil(d, predicate, what, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    assert.ok(Date.now() < deadline, `timed out waiting for ${what}`);
    await d.waitForTimeout(200);
  }
}

export async function startRecordingFromDock(d) {
  await d.click('[role="radiogroup"][aria-label="Capture mode"] [role="radio"]', { text: 'Meeting' });
  await pressStart(d);
  await waitForText(d, 'Recording in progress', { timeout: 60000 });
}

// Clicks the first shown `css` (holding `text`) and waits until the page function `shows(arg)`
// holds. In the window a WebDriver click on a page just shown was seen to reach nothing; a click
// that never reached the page is made once more, as a user would. A click that reached it and
// showed nothing fails at the bound, saying so.
let clickProbes = 0;
export async function clickUntilShown(d, css, { text = null, shows, arg = null, what, timeout = WAIT_MS }) {
  const probe = `__clicksOn${++clickProbes}`;
  await d.evaluate(
    ([key, sel, label]) => {
      window[key] = 0;
      document.addEventListener(
        'click',
        (e) => {
          const el = e.target.closest?.(sel);
          if (el && (label === null || el.innerText.includes(label))) window[key]++;
        },
        true,
      );
    },
    [probe, css, text],
  );
  const reached = () => d.evaluate((key) => window[key] > 0, probe);
  for (let click = 0; click < 2; click++) {
    await d.click(css, { text });
    const shown = await d.waitForFunction(shows, arg, { timeout: 10000, what }).then(
      () => true,
      () => false,
    );
    if (shown || (await reached())) break;
  }
  await d.waitForFunction(shows, arg, { timeout, what: `${what} (the click ${(await reached()) ? 'reached' : 'never reached'} the page)` });
}

// Presses the dock's Start. A press that never reached the button is made once more, as a user
// presses again when nothing happened: in the window, on a loaded machine, a WebDriver click on the
// freshly loaded home page was seen to start nothing (the page sent the core no command at all). A
// press the button did get is never repeated.
export async function pressStart(d) {
  await d.evaluate(() => {
    window.__startPresses = 0;
    document.addEventListener(
      'click',
      (e) => {
        if (e.target.closest?.('button[aria-label="Start recording"]')) window.__startPresses++;
      },
      true,
    );
  });
  for (let press = 0; press < 2; press++) {
    await d.click('button[aria-label="Start recording"]');
    const reached = await d
      .waitForFunction(() => window.__startPresses > 0, null, { timeout: 10000, what: 'the press on Start' })
      .then(
        () => true,
        () => false,
      );
    if (reached) return;
    // Pressed again only while the button still waits for its press.
    const unpressed = await d.evaluate(
      () => window.__startPresses === 0 && Boolean(document.querySelector('button[aria-label="Start recording"]')),
    );
    if (!unpressed) return;
  }
  assert.fail('no press of Start reached the button');
}

// Speaks `sentence` into the microphone and waits until the page shows at least `lines` lines.
export async function speakUntilShown(d, pulse, sentence, lines) {
  await pulse.say(sentence);
  await waitUntil(d, async () => (await shownLineTexts(d)).length >= lines, `${lines} transcript line(s) shown`, 60000);
}

// Pause holds the recording, in the core and on the page; Resume carries it on.
export async function pauseAndResume(d) {
  await d.click('button[aria-label="Pause recording"]', { timeout: 60000 }).catch(async (error) => {
    assert.fail(`${error.message}\npage:\n${(await d.evaluate(() => document.body.innerText)).slice(0, 2000)}`);
  });
  await waitForText(d, 'Recording paused');
  assert.equal((await callOk(d, 'get_recording_state')).is_paused, true);
  await d.click('button[aria-label="Resume recording"]');
  await waitForText(d, 'Recording in progress');
  assert.equal((await callOk(d, 'get_recording_state')).is_paused, false);
}

// The stages the home page shows in the dock's place while a stopped recording is saved.
const SAVING_STAGES = ['Finalizing transcription...', 'Saving transcript...'];

// Stop goes through the saving stages to the saved meeting's page; the meeting is stored once, with
// as many lines as the page showed. Resolves the meeting's id.
export async function stopAndSave(d) {
  const shownCount = (await shownLineTexts(d)).length;
  const before = (await callOk(d, 'api_get_meetings')).length;
  // A stage may show for one frame only: every change of the page is looked at.
  await d.evaluate((texts) => {
    const seen = (window.__qvSavingStages = []);
    const look = () => {
      for (const t of texts) if (!seen.includes(t) && document.body.innerText.includes(t)) seen.push(t);
      if (seen.length === texts.length) observer.disconnect();
    };
    const observer = new MutationObserver(look);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
  }, SAVING_STAGES);
  await d.click('button[aria-label="Stop and save recording"]');
  await waitForText(d, 'Recording saved successfully!', { timeout: 60000 });
  await waitForText(d, `${shownCount} transcript segments saved.`);
  await waitForText(d, 'View Meeting');
  await d.waitForFunction(
    () => /\/meeting-details\?id=meeting-[^&]+&source=recording$/.test(location.pathname + location.search),
    null,
    { timeout: WAIT_MS, what: "the saved meeting's page" },
  );
  assert.deepEqual(await d.evaluate(() => window.__qvSavingStages), SAVING_STAGES, 'both saving stages shown');
  const id = new URL(await d.url()).searchParams.get('id');
  const all = await callOk(d, 'api_get_meetings');
  assert.equal(all.filter((m) => m.id === id).length, 1);
  assert.equal(all.length, before + 1, 'one stop, one meeting');
  const stored = await callOk(d, 'api_get_meeting_transcripts', { meetingId: id, limit: 10000, offset: 0 });
  assert.equal(stored.transcripts.length, shownCount);
  return id;
}

// ---------------------------------------------------------------------------------------------
// The meeting page of a saved meeting: its lines, a correction and a reassigned speaker.

export async function storedLines(d, meetingId) {
  return (await callOk(d, 'api_get_meeting_transcripts', { meetingId, limit: 10000, offset: 0 })).transcripts;
}

// The page shows every stored line of the meeting, in order, each with its stored words.
export async function meetingShowsStoredLines(d, meetingId) {
  const lines = await storedLines(d, meetingId);
  assert.ok(lines.length > 0, 'the meeting has lines');
  await d.waitForFunction(
    (texts) => {
      const shown = [...document.querySelectorAll('.qv-segment .qv-segment-text')].map((e) => e.innerText.trim());
      return shown.length === texts.length && texts.every((t, i) => shown[i] === t.trim());
    },
    lines.map((l) => l.text),
    { timeout: WAIT_MS, what: `the ${lines.length} stored lines, in order` },
  );
  return lines;
}

const lineRowCss = (id) => `.qv-segment[data-segment-id="${id}"]`;

// A line's actions show while the pointer is over it or the focus is in it; the line's first
// control takes the focus (as a keyboard user's would) and the action is clicked, again if a render
// in between took the actions away.
async function clickLineAction(d, id, action) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const focused = await d.evaluate((css) => {
      const first = document.querySelector(css)?.querySelector('button');
      first?.scrollIntoView({ block: 'nearest' });
      first?.focus();
      return Boolean(first);
    }, lineRowCss(id));
    try {
      assert.ok(focused, `line ${id} has no control to focus`);
      await d.click(`${lineRowCss(id)} button[aria-label="${action}"]`, { timeout: 2000 });
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}

// Edit this line: the new words replace the old on the page and in the store.
export async function editLine(d, meetingId, id, text) {
  await clickLineAction(d, id, 'Edit this line');
  const box = `${lineRowCss(id)} textarea[aria-label="Transcript text"]`;
  await d.fill(box, text);
  await d.press(box, 'Control+Enter');
  await d.waitForFunction(
    ([css, want]) =>
      !document.querySelector(`${css} textarea`) && document.querySelector(`${css} .qv-segment-text`)?.innerText.trim() === want,
    [lineRowCss(id), text],
    { timeout: WAIT_MS, what: `line ${id} reading "${text}"` },
  );
  const stored = async () => (await storedLines(d, meetingId)).find((l) => l.id === id)?.text === text;
  await waitUntil(d, stored, `the stored line ${id} reading "${text}"`);
}

// Reassign speaker: the line goes to a new speaker named `name`, on the page and in the store.
export async function reassignToNewSpeaker(d, meetingId, id, name) {
  const before = (await storedLines(d, meetingId)).find((l) => l.id === id);
  await clickLineAction(d, id, 'Reassign speaker for this passage');
  // In the window a click on the line's action was seen to open nothing on a loaded machine: it is
  // made once more while no dialog has opened within 10 s, as a user would.
  const opened = await d
    .waitForFunction(() => document.querySelector('[role="dialog"]'), null, { timeout: 10000, what: 'the speaker dialog' })
    .then(
      () => true,
      () => false,
    );
  if (!opened) await clickLineAction(d, id, 'Reassign speaker for this passage');
  await d.click('[role="dialog"] button', { text: '+ New speaker' });
  await d.fill('[role="dialog"] input[aria-label="Name for the new speaker"]', name);
  await d.click('[role="dialog"] button', { text: 'Reassign 1' });
  await d.waitForFunction(() => !document.querySelector('[role="dialog"]'), null, {
    timeout: WAIT_MS,
    what: 'the reassign dialog closed',
  });
  await d.waitForFunction(
    ([css, want]) => document.querySelector(css)?.innerText.includes(want),
    [lineRowCss(id), name],
    { timeout: WAIT_MS, what: `line ${id} spoken by ${name}` },
  );
  const after = (await storedLines(d, meetingId)).find((l) => l.id === id);
  assert.notEqual(after.source, before.source, 'the stored line has another speaker');
  const names = await callOk(d, 'speaker_list_names', { meetingId });
  assert.ok(names.some((n) => n.display_name === name), JSON.stringify(names));
}

// ---------------------------------------------------------------------------------------------
// The built-in AI on the generated tiny model (tools/make_llm_test_model.py) and the real local
// LLM server the program finds next to itself.

export function tinyModelPath() {
  return process.env.QV_TINY_LLM ?? join(SOURCE_DIR, 'build', 'test-models', 'llm', 'tiny-llama.gguf');
}

// The address the catalogue downloads built-in model `name` from, read from the catalogue itself.
function catalogueUrl(name) {
  const source = readFileSync(join(SOURCE_DIR, 'src', 'summary', 'summary_engine', 'models.cpp'), 'utf8');
  // entry(name, display name, file, prompt template, hosted file, ...)
  const quoted = name.replace(/[.]/g, '\\.');
  const hosted = new RegExp(`entry\\("${quoted}",\\s*"[^"]*",\\s*"[^"]*",\\s*\\w+,\\s*(\\w+),`).exec(source)?.[1];
  const def = hosted && new RegExp(`constexpr Hosted ${hosted}\\{"([^"]+)",\\s*"([^"]+)",\\s*"([^"]+)"`).exec(source);
  const base = /DEFAULT_BASE = "([^"]+)"/.exec(readFileSync(join(SOURCE_DIR, 'src', 'util', 'model_hosting.hpp'), 'utf8'))?.[1];
  if (!def || !base) throw new Error(`no catalogue entry for ${name}`);
  return `${base}/${def[1]}/resolve/${def[2]}/${def[3]}`;
}

// Puts the tiny model in the place of catalogue model `name`, with the receipt a finished download
// leaves, and makes it the summary model; the core says it is ready.
export async function useTinyBuiltinModel(d, name) {
  const entry = (await callOk(d, 'builtin_ai_list_models')).find((m) => m.name === name);
  assert.ok(entry, `no built-in model ${name}`);
  mkdirSync(dirname(entry.path), { recursive: true });
  copyFileSync(tinyModelPath(), entry.path);
  const stat = statSync(entry.path, { bigint: true });
  const receipt = { url: catalogueUrl(name), bytes: Number(stat.size), modified: String(stat.mtimeNs) };
  writeFileSync(entry.path.replace(/\.gguf$/, '.complete.json'), JSON.stringify(receipt));
  const ready = await callOk(d, 'builtin_ai_is_model_ready', { modelName: name, refresh: true });
  assert.equal(ready, true, 'the tiny model is ready');
  await callOk(d, 'api_save_model_config', {
    provider: 'builtin-ai',
    model: name,
    whisperModel: 'large-v3',
    apiKey: null,
    ollamaEndpoint: null,
  });
}

// Generate AI Summary with the built-in model: the run finishes, the report shows what the model
// wrote, and it is stored for the meeting. The bound is a hang detector: on two busy cores the
// local server's run on the tiny model alone was seen to take 270 s before it finished.
// `start` presses Generate AI Summary (a click unless given).
export async function builtinSummary(d, meetingId, name, { timeout = 420000, start = null } = {}) {
  if (start) await start(d);
  else await d.click('button[aria-label^="Generate AI Summary"]');
  await waitForText(d, `Using builtin-ai/${name}`);
  await d.waitForFunction(
    (ends) => ends.find((t) => document.body.innerText.includes(t)),
    ['Summary generated successfully!', 'Summary generated with fallback', 'Failed to generate summary'],
    { timeout, what: 'the summary run finished' },
  );
  assert.ok(!(await d.evaluate(() => document.body.innerText.includes('Failed to generate summary'))), 'the summary run failed');
  const record = await callOk(d, 'api_get_summary', { meetingId });
  assert.equal(record.status, 'completed', JSON.stringify(record).slice(0, 500));
  await d.waitForFunction(() => document.querySelector('.qv-report [contenteditable="true"]')?.innerText.trim().length > 0, null, {
    timeout: WAIT_MS,
    what: 'the report in the editor',
  });
  await d.waitForFunction(() => document.querySelector('button[aria-label="Regenerate AI Summary"]'), null, {
    timeout: WAIT_MS,
    what: 'the Regenerate button of a finished summary',
  });
  return record;
}

// The settings page's tabs, each with a line of its own body.
export const SETTINGS_TAB_BODIES = [
  { label: 'Models', body: 'One model per feature. Everything runs on this computer.' },
  { label: 'General', body: 'Meeting notifications' },
  { label: 'Recordings', body: 'Save Audio Recordings' },
  { label: 'Transcription', body: 'Recognition provider' },
  { label: 'Summary', body: 'Summary Model Configuration' },
  { label: 'Beta', body: 'Import Audio & Retranscribe' },
  { label: 'Talvoric', body: 'Talvoric address' },
];

// On the settings page, a click on each tab selects it, names it in the heading and shows its own
// body, and only its own.
// A click that showed nothing within 10 s is made once more, as a user clicks again: in the window, on
// a loaded machine, a WebDriver click on a freshly shown page was seen to reach nothing.
// In the page: the settings tab `name` is selected, named in the heading, and shows `line` of its
// body and no other tab's body.
export function settingsTabShows([name, line]) {
  const tabs = [...document.querySelectorAll('[role="tablist"][aria-label="Settings categories"] [role="tab"]')];
  const tab = tabs.find((t) => t.innerText.trim() === name);
  const panel = tab && document.getElementById(tab.getAttribute('aria-controls'));
  const heading = document.querySelector('h2')?.innerText.trim();
  if (tab?.getAttribute('aria-selected') !== 'true' || heading !== name || !panel?.innerText.includes(line)) return null;
  const shown = tabs
    .map((t) => document.getElementById(t.getAttribute('aria-controls')))
    .filter((p) => p && !p.hidden && p.innerText.trim() !== '');
  // The body of the tab left may linger for a moment; only its own is shown in the end.
  return shown.length === 1;
}

export async function settingsTabsShowTheirBodies(d) {
  for (const { label, body } of SETTINGS_TAB_BODIES) {
    const tab = '[role="tablist"][aria-label="Settings categories"] [role="tab"]';
    await clickUntilShown(d, tab, {
      text: label,
      shows: settingsTabShows,
      arg: [label, body],
      what: `the ${label} tab with "${body}", and no other tab's body`,
    });
    const text = await d.evaluate((name) => {
      const tab = [...document.querySelectorAll('[role="tablist"][aria-label="Settings categories"] [role="tab"]')].find(
        (t) => t.innerText.trim() === name,
      );
      return document.getElementById(tab.getAttribute('aria-controls')).innerText;
    }, label);
    const others = SETTINGS_TAB_BODIES.filter((t) => t.label !== label && text.includes(t.body)).map((t) => t.label);
    assert.deepEqual(others, [], `the ${label} tab shows the body of another`);
  }
}

// The import dialog holds a chosen (or dropped) audio file named `stem`; its Import makes a meeting
// of it and opens its page. Resolves the meeting's id.
export async function importsChosenAudio(d, { stem }) {
  await d.waitForFunction((s) => document.querySelector('#import-title')?.value === s, stem, {
    timeout: WAIT_MS,
    what: `the import dialog holding ${stem}`,
  });
  await d.click('[role="dialog"] button', { text: 'Import' });
  await d.waitForFunction(
    (s) =>
      location.pathname === '/meeting-details' &&
      [...document.querySelectorAll('h1, h2')].some((h) => h.innerText.trim() === s),
    stem,
    { timeout: 5 * WAIT_MS, what: `the imported meeting "${stem}" opened` },
  );
  const id = new URL(await d.url()).searchParams.get('id');
  assert.match(id ?? '', /^meeting-/);
  return id;
}

// Identify speakers below the lines, reached as a user reaches it in a short window (the focus brings
// it into view, as Tab does), pressed, and its answer: once the answer comes, the button and every
// line of the answer lie within the window, uncovered, and `minLines` whole transcript lines are
// still in view. Returns what did not hold (empty when all did).
export async function identifySpeakersAnswersInView(d, { minLines = 1, timeout = 4 * WAIT_MS } = {}) {
  const BLOCK = '[data-testid="identify-speakers"]';
  await d.evaluate((css) => document.querySelector(`${css} button`).focus(), BLOCK);
  await d.click(`${BLOCK} button`, { text: 'Identify speakers' });
  await d.waitForFunction(
    (css) => document.querySelector(`${css} [role="alert"], ${css} [role="status"]`) !== null,
    BLOCK,
    { timeout, what: 'the answer of Identify speakers' },
  );
  // The column's scroll, if any, comes to rest in the frame after the answer.
  await d.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return d.evaluate(
    ([css, minLines]) => {
      const problems = [];
      const seen = (el, y) => {
        const b = el.getBoundingClientRect();
        const hit = document.elementFromPoint(b.left + b.width / 2, y);
        return hit !== null && (hit === el || el.contains(hit));
      };
      const inWindow = (what, el) => {
        const b = el.getBoundingClientRect();
        if (b.top < 0 || b.bottom > window.innerHeight) problems.push(`${what} lies at ${Math.round(b.top)}–${Math.round(b.bottom)} of ${window.innerHeight}`);
        // Its first and last lines of text, each uncovered.
        else if (!seen(el, b.top + 4) || !seen(el, b.bottom - 4)) problems.push(`${what} is covered`);
      };
      const block = document.querySelector(css);
      inWindow('the Identify speakers button', block.querySelector('button'));
      const answer = block.querySelector('[role="alert"], [role="status"]');
      inWindow(`the answer "${answer.textContent.slice(0, 60)}…"`, answer);
      const lines = [...document.querySelectorAll('.qv-segment')].filter((el) => {
        const b = el.getBoundingClientRect();
        return b.height > 0 && b.top >= 0 && b.bottom <= window.innerHeight && seen(el, b.top + Math.min(b.height / 2, 10));
      }).length;
      if (lines < minLines) problems.push(`${lines} whole transcript lines in view beside the answer`);
      return problems;
    },
    [BLOCK, minLines],
  );
}
