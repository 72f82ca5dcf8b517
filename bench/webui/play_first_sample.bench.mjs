// Time from a click on Play on the meeting page to the first audible sample on the output device,
// in the desktop window (WebKitGTK, over WebDriver, on a private X server) and in headless Chromium
// on the headless core, side by side, for the audio a recording writes (AAC in MP4) and a WAV.
//
// The output device is a private PulseAudio daemon's null sink; its monitor is read by parec in
// 5 ms fragments. The click's moment is taken in the page (a capture listener on the document, so
// the driver's own round trip is not counted), the sound's moment in this process when the first
// sample above -40 dBFS arrives, less the samples of its fragment that follow it; both are epoch
// milliseconds of this machine's clock. What is left in the figure besides the player: the
// monitor's fragment (up to 5 ms) and the sink's latency.
//
// Run after a build: node bench/webui/play_first_sample.bench.mjs [runs]
// (or cmake --build build --target webui_play_first_sample_bench; QV_BINARY names another build).
// Each run pauses the player at 0 s, waits for a quiet sink, clicks Play and waits for the sound.
// Figures go to stdout and QV_E2E_REPORT.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  SOURCE_DIR,
  WINDOW_DEFAULT_SIZE,
  callOk,
  completeOnboardingIn,
  freshHome,
  removeHome,
  report,
  signIn,
  startCore,
} from '../../tests/e2e/harness.mjs';
import { SPEAKERS_SINK, startPulse } from '../../tests/e2e/pulse.mjs';
import { chromiumPage, recordingLoads, seedMeetingWithAudio } from '../../tests/e2e/walk.mjs';
import { startWindow } from '../../tests/e2e/window_driver.mjs';

const RUNS = Number(process.argv[2] ?? 8);
const RATE = 48000;
const LOUD = Math.round(32768 * 0.01); // -40 dBFS
const QUIET_MS = 300; // the sink counts as quiet after this long without a loud sample
const WAIT_MS = 20000;
const SECONDS = 30;
const FORMATS = [
  { ext: 'mp4', args: ['-c:a', 'aac'] },
  { ext: 'wav', args: ['-c:a', 'pcm_s16le'] },
];

const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The sink's monitor, read as it plays: `loudSince(t)` resolves with the epoch time of the first
// loud sample that arrived after `t`; `quietFor(ms)` once no loud sample came for `ms`.
function listenToSink(pulse) {
  const rec = spawn(
    'parec',
    [`--device=${SPEAKERS_SINK}.monitor`, '--format=s16le', `--rate=${RATE}`, '--channels=1', '--latency-msec=5', '--raw'],
    { env: { ...process.env, ...pulse.env }, stdio: ['ignore', 'pipe', 'ignore'] },
  );
  let lastLoud = 0;
  let waiter = null;
  let carry = Buffer.alloc(0);
  rec.stdout.on('data', (chunk) => {
    const arrived = now();
    const bytes = carry.length ? Buffer.concat([carry, chunk]) : chunk;
    const whole = bytes.length - (bytes.length % 2);
    carry = bytes.subarray(whole);
    const samples = whole / 2;
    for (let i = 0; i < samples; i++) {
      if (Math.abs(bytes.readInt16LE(i * 2)) < LOUD) continue;
      const at = arrived - ((samples - i) * 1000) / RATE;
      lastLoud = arrived;
      if (waiter && at >= waiter.after) {
        waiter.resolve(at);
        waiter = null;
      }
      break;
    }
  });
  return {
    loudSince(after) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no sound on the sink')), WAIT_MS);
        waiter = { after, resolve: (at) => (clearTimeout(timer), resolve(at)) };
      });
    },
    async quietFor(ms) {
      const deadline = now() + WAIT_MS;
      while (now() - lastLoud < ms) {
        if (now() > deadline) throw new Error('the sink never went quiet');
        await sleep(20);
      }
    },
    stop() {
      rec.kill('SIGTERM');
    },
  };
}

// Milliseconds from each click on Play to the first sound, over `runs` runs on the open meeting page.
async function measure(d, sink, runs) {
  const figures = [];
  for (let run = 0; run < runs; run++) {
    await d.evaluate(async () => {
      const a = document.querySelector('audio');
      if (!a.paused) document.querySelector('button[aria-label="Pause playback"]')?.click();
      a.pause();
      if (a.currentTime !== 0) {
        const seeked = new Promise((r) => a.addEventListener('seeked', r, { once: true }));
        a.currentTime = 0;
        await seeked;
      }
      window.__playClickAt = null;
      document.addEventListener(
        'click',
        (e) => {
          if (e.target.closest?.('button[aria-label="Play recording"]')) window.__playClickAt = performance.timeOrigin + performance.now();
        },
        { capture: true, once: true },
      );
    });
    await d.waitForFunction(() => document.querySelector('button[aria-label="Play recording"]'), null, {
      timeout: WAIT_MS,
      what: 'the Play button',
    });
    await sink.quietFor(QUIET_MS);
    const armed = now();
    const sound = sink.loudSince(armed);
    await d.click('button[aria-label="Play recording"]');
    const heard = await sound;
    const clicked = await d.evaluate(() => window.__playClickAt);
    if (!clicked) throw new Error('the page saw no click on Play');
    figures.push(heard - clicked);
    await d.click('button[aria-label="Pause playback"]');
  }
  return figures;
}

async function inWindow(pulse, sink) {
  const home = freshHome();
  const win = await startWindow({ home, env: pulse.env });
  try {
    const d = win.page;
    await completeOnboardingIn(d);
    const recordings = await callOk(d, 'get_default_recordings_folder_path');
    const out = {};
    for (const { ext, args } of FORMATS) {
      const id = await seedMeetingWithAudio(d, recordings, { title: `Bench ${ext}`, folder: `bench-${ext}`, ext, args, seconds: SECONDS });
      await d.goto(`/meeting-details?id=${id}`);
      await recordingLoads(d, { seconds: SECONDS });
      out[ext] = await measure(d, sink, RUNS);
    }
    return out;
  } finally {
    await win.stop();
    removeHome(home);
  }
}

async function inChromium(pulse, sink) {
  const requireFromWebui = createRequire(join(SOURCE_DIR, 'webui', 'package.json'));
  const { chromium } = requireFromWebui('playwright-core');
  const home = freshHome();
  const core = await startCore({ home, env: pulse.env });
  const profile = mkdtempSync(join(tmpdir(), 'qv-chromium-'));
  // Headless Chromium is muted unless told otherwise; it plays to the private daemon.
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    ignoreDefaultArgs: ['--mute-audio'],
    env: { ...process.env, ...pulse.env, HOME: profile },
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
  });
  try {
    const context = await signIn(await browser.newContext({ viewport: WINDOW_DEFAULT_SIZE }), core);
    const page = await context.newPage();
    await page.goto(core.url('/404'));
    const d = chromiumPage(page);
    await completeOnboardingIn(page);
    const recordings = await callOk(page, 'get_default_recordings_folder_path');
    const out = {};
    for (const { ext, args } of FORMATS) {
      const id = await seedMeetingWithAudio(page, recordings, { title: `Bench ${ext}`, folder: `bench-${ext}`, ext, args, seconds: SECONDS });
      await page.goto(core.url(`/meeting-details?id=${id}`));
      await recordingLoads(d, { seconds: SECONDS });
      out[ext] = await measure(d, sink, RUNS);
    }
    return out;
  } finally {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
    await core.stop();
    removeHome(home);
  }
}

const pulse = await startPulse();
const sink = listenToSink(pulse);
try {
  const results = { window: await inWindow(pulse, sink), chromium: await inChromium(pulse, sink) };
  console.log(`Play to first audible sample, ms (${RUNS} runs each; first run, median, min, max):`);
  for (const [where, byFormat] of Object.entries(results))
    for (const [ext, xs] of Object.entries(byFormat)) {
      const f = (x) => x.toFixed(1).padStart(7);
      console.log(`  ${where.padEnd(8)} ${ext.padEnd(4)} ${f(xs[0])} ${f(median(xs))} ${f(Math.min(...xs))} ${f(Math.max(...xs))}`);
      report(`play_first_sample_ms.${where}.${ext}`, { first: xs[0], median: median(xs), min: Math.min(...xs), max: Math.max(...xs), runs: xs });
    }
} finally {
  sink.stop();
  await pulse.stop();
}
