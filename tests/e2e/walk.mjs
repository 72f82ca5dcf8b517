// Paths a user walks, written once for both drivers: Chromium on the headless core (a playwright
// Page, wrapped by chromiumPage) and the desktop window (WindowPage of window_driver.mjs). A step
// uses only what both offer: evaluate, waitForFunction, waitForTimeout, click(css, { text }) and
// pageCount(); the harness's page helpers (callOk, storeMeetingReport) take either.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { callOk } from './harness.mjs';

const WAIT_MS = 30000;

// A playwright Page seen through the steps' common surface.
export function chromiumPage(page) {
  return {
    page,
    goto: (path) => page.goto(path),
    url: async () => page.url(),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    waitForFunction: (fn, arg, { timeout = WAIT_MS } = {}) => page.waitForFunction(fn, arg, { timeout }),
    waitForTimeout: (ms) => page.waitForTimeout(ms),
    click: (css, { text = null, timeout = WAIT_MS } = {}) =>
      page.locator(css, text === null ? {} : { hasText: text }).first().click({ timeout }),
    pageCount: async () => page.context().pages().length,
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

// Play starts the recording, Pause holds it, Forward 15 seconds seeks, Play resumes from there.
export async function recordingPlaysSeeksAndResumes(d) {
  await d.click('button[aria-label="Play recording"]');
  await d.waitForFunction(() => {
    const a = document.querySelector('audio');
    return a && !a.paused && a.currentTime > 0.2;
  }, null, { timeout: WAIT_MS, what: 'the recording playing' });
  await d.click('button[aria-label="Pause playback"]');
  await d.waitForFunction(() => document.querySelector('audio')?.paused, null, { timeout: WAIT_MS, what: 'the player paused' });
  const paused = await d.evaluate(() => document.querySelector('audio').currentTime);
  await d.click('button[aria-label="Forward 15 seconds"]');
  await d.waitForFunction(
    (from) => document.querySelector('audio').currentTime >= from + 14.5,
    paused,
    { timeout: WAIT_MS, what: 'the player 15 s further on' },
  );
  // In the window, a press of Play right after a seek made while paused has been seen not to
  // resume (in about one run of four), so it is pressed once more; a player that never resumes fails.
  const resumed = (from) => {
    const a = document.querySelector('audio');
    return !a.paused && a.currentTime > from + 15;
  };
  for (let press = 0; ; press++) {
    if (await d.evaluate(() => document.querySelector('audio').paused)) await d.click('button[aria-label="Play recording"]');
    try {
      await d.waitForFunction(resumed, paused, {
        timeout: press === 0 ? 10000 : WAIT_MS,
        what: 'playback resumed after the seek',
      });
      break;
    } catch (error) {
      if (press > 0) throw error;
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
export async function settingsTabsShowTheirBodies(d) {
  for (const { label, body } of SETTINGS_TAB_BODIES) {
    await d.click('[role="tablist"][aria-label="Settings categories"] [role="tab"]', { text: label });
    await d.waitForFunction(
      ([name, line]) => {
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
      },
      [label, body],
      { timeout: WAIT_MS, what: `the ${label} tab with "${body}", and no other tab's body` },
    );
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
