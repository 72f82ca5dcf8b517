// The live transcript of a recording on the real headless core, in one browser page:
//  - 5,000 final lines (three hours of speech) sent through the core's event channel, until the page
//    says "5000 segments", and
//  - the page's frame times while lines keep coming at a sped-up speaking rate.
// A private PulseAudio daemon stands for the devices and the synthetic Parakeet models for
// recognition, so the recording is a real one started from the dock.
//
// Run after a build: node bench/webui/live_transcript.bench.mjs
// (QV_BINARY names another build). Figures go to stdout and QV_E2E_REPORT.
import {
  answerDeviceListIfMissing,
  callOk,
  completeOnboarding,
  freshHome,
  launchBrowser,
  openPage,
  removeHome,
  report,
  startCore,
  startFromDock,
  withBridge,
} from '../../tests/e2e/harness.mjs';
import { installParakeetModel } from '../../tests/e2e/parakeet_models.mjs';
import { startPulse } from '../../tests/e2e/pulse.mjs';

const LINES = 5000;

const line = (session, i, text, at) => ({
  recording_session_id: session,
  text,
  timestamp: '10:00:00',
  source: i % 3 ? 'system:S1' : 'mic',
  sequence_id: i,
  chunk_start_time: at,
  is_partial: false,
  confidence: 0.92,
  audio_start_time: at,
  audio_end_time: at + 2,
  duration: 2,
});

const home = freshHome();
const pulse = await startPulse();
installParakeetModel(home);
const core = await startCore({ home, env: pulse.env });
const browser = await launchBrowser();
try {
  await completeOnboarding(browser, core);
  const page = await openPage(browser, core, '/404');
  await answerDeviceListIfMissing(page.context(), page);
  await page.goto(`${core.origin}/`);
  await startFromDock(page);
  const { recording_session_id: session } = await callOk(page, 'get_recording_state');

  const lines = Array.from({ length: LINES }, (_, k) =>
    line(session, k + 1, `Line ${k + 1}: we went through the quarterly numbers and agreed on the next steps for the launch.`, (k + 1) * 2.16),
  );
  const timing = await withBridge(
    page,
    async (bridge, [all, count]) => {
      const t0 = performance.now();
      for (let at = 0; at < all.length; at += 100) {
        await Promise.all(all.slice(at, at + 100).map((l) => bridge.emit('transcript-update', l)));
      }
      const emitted = performance.now();
      await new Promise((resolve) => {
        const look = () => (document.body.innerText.includes(`${count} segments`) ? resolve() : setTimeout(look, 20));
        look();
      });
      await new Promise((r) => requestAnimationFrame(() => r()));
      return { emitMs: emitted - t0, shownMs: performance.now() - t0 };
    },
    [lines, LINES],
  );
  report('recording_transcript_5000_lines_emit_ms', Math.round(timing.emitMs));
  report('recording_transcript_5000_lines_shown_ms', Math.round(timing.shownMs));

  // Speaking rate: one line about every two seconds, sped up to one every 400 ms for the sample.
  const frames = page.evaluate(
    () =>
      new Promise((resolve) => {
        const deltas = [];
        let last = performance.now();
        const end = last + 6000;
        const tick = (now) => {
          deltas.push(now - last);
          last = now;
          if (now < end) requestAnimationFrame(tick);
          else resolve(deltas);
        };
        requestAnimationFrame(tick);
      }),
  );
  for (let i = 0; i < 15; i++) {
    await withBridge(page, (bridge, l) => bridge.emit('transcript-update', l), line(session, LINES + 1 + i, `Streaming line ${i}`, 20000 + i));
    await page.waitForTimeout(400);
  }
  const deltas = (await frames).sort((a, b) => a - b);
  const at = (q) => deltas[Math.min(deltas.length - 1, Math.floor(q * deltas.length))];
  report('recording_stream_frame_ms_p50', Number(at(0.5).toFixed(1)));
  report('recording_stream_frame_ms_p95', Number(at(0.95).toFixed(1)));
  report('recording_stream_frame_ms_max', Number(deltas[deltas.length - 1].toFixed(1)));
} finally {
  await browser.close();
  await core.stop();
  await pulse.stop();
  removeHome(home);
}
