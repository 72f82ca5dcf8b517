// Deep view figure on the real headless core, in one browser page: one "deep-transcript-progress"
// event carrying 200 updated lines, applied to a 3,600-line meeting shown in the Deep view, as a
// ratio to one render of those 3,600 lines in the same page (switching the list from its Deep text
// to its live text). Both are timed with the page's own clock, from the change until the frame
// after the new text shows, so the figure says what one progress event costs the page compared to
// redrawing the whole list, not how fast this machine is.
//
// The lines are stored through the core; the event goes through the core's event bridge like every
// event the page hears (no Deep pass runs: that needs the large speech model).
//
// Run after a build: node bench/webui/deep_progress.bench.mjs [runs]
// (QV_BINARY names another build). Figures go to stdout and QV_E2E_REPORT.
import {
  callOk,
  completeOnboarding,
  freshHome,
  launchBrowser,
  openPage,
  removeHome,
  report,
  startCore,
  withBridge,
} from '../../tests/e2e/harness.mjs';
import { saveMeetingOfLines } from './seed.mjs';

const LINES = 3600;
const UPDATED = 200;
const RUNS = Number(process.argv[2] ?? 5);
const ROWS = '.qv-segment, [data-slot="transcript-view"] > li';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// `ids` are the stored lines' ids in time order (the core names them when it saves).
const progress = (meetingId, ids, run, from) => ({
  meeting_id: meetingId,
  status: 'running',
  engine: 'whisper-large-v3',
  covered_seconds: 60 * (run + 1),
  total_seconds: LINES * 2,
  seconds_left: 600,
  updated: Array.from({ length: UPDATED }, (_, i) => ({
    transcript_id: ids[from - 1 + i],
    deep_text: `Deep ${run} line ${from + i}: the team went through the release checklist and agreed on the next steps.`,
  })),
  error: null,
});

// Starts a change in the page (`emit` a progress payload, or `click` the view radio of that label)
// and resolves with the ms from then until the frame after a row holding `expect` is drawn; with
// the first rows' text instead when `expect` has not shown after 8 s.
function timed(page, { emit, click, expect, mark }) {
  return withBridge(
    page,
    async (bridge, { emit, click, expect, mark, rows }) => {
      const shows = () => [...document.querySelectorAll(rows)].some((r) => r.textContent.includes(expect));
      const visible = new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          if (!shows()) return;
          observer.disconnect();
          resolve();
        });
        observer.observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      performance.mark(`${mark}-start`);
      if (emit) void bridge.emit('deep-transcript-progress', emit);
      if (click) [...document.querySelectorAll('[role="radio"]')].find((b) => b.textContent.trim() === click).click();
      const late = await Promise.race([visible, new Promise((r) => setTimeout(() => r([...document.querySelectorAll(rows)].slice(0, 3).map((e) => e.textContent.slice(0, 80)).join(' / ') + ' #' + document.querySelectorAll(rows).length), 8000))]);
      if (late) return late;
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      performance.mark(`${mark}-end`);
      return performance.measure(mark, `${mark}-start`, `${mark}-end`).duration;
    },
    { emit, click, expect, mark, rows: ROWS },
  );
}

const home = freshHome();
const core = await startCore({ home });
const browser = await launchBrowser();
try {
  await completeOnboarding(browser, core);
  const setup = await openPage(browser, core, '/404');
  const id = await saveMeetingOfLines(setup, {
    title: 'Benchmark meeting',
    lines: LINES,
    text: () => 'the team went through the release checklist and agreed on the next steps.',
  });
  const { transcripts: stored } = await callOk(setup, 'api_get_meeting_transcripts', { meetingId: id, limit: LINES, offset: 0 });
  const ids = stored.map((t) => t.id);
  if (ids.length !== LINES) throw new Error(`the core holds ${ids.length} lines, not ${LINES}`);
  await setup.context().close();

  const page = await openPage(browser, core, `/meeting-details?id=${id}`);
  await page.getByText(`${LINES} transcript segments`, { exact: true }).first().waitFor();
  await page.getByText(/^Line 1: the team/).first().waitFor();
  // A first event, for lines out of sight, turns the page to the Deep view.
  await withBridge(page, (bridge, p) => bridge.emit('deep-transcript-progress', p), progress(id, ids, 0, LINES - UPDATED + 1));
  await page.getByRole('radio', { name: 'Live' }).waitFor();
  const deepLabel = (await page.getByRole('radio').allInnerTexts()).find((t) => t.trim() !== 'Live').trim();
  await page.getByRole('radio', { name: deepLabel }).and(page.locator('[aria-checked="true"]')).waitFor();

  const ratios = [];
  for (let run = 1; run <= RUNS; run++) {
    const applied = await timed(page, {
      emit: progress(id, ids, run, 1),
      expect: `Deep ${run} line 1:`,
      mark: `deep-progress-${run}`,
    });
    const render = await timed(page, { click: 'Live', expect: 'Line 1: the team', mark: `live-render-${run}` });
    const back = await timed(page, { click: deepLabel, expect: `Deep ${run} line 1:`, mark: `deep-render-${run}` });
    if ([applied, render, back].some((t) => typeof t === 'string')) throw new Error(`not shown: ${applied} | ${render} | ${back}`);
    ratios.push(applied / render);
    console.log(
      `run ${run}: progress of ${UPDATED} lines ${applied.toFixed(1)} ms / render of ${LINES} lines ` +
        `${render.toFixed(1)} ms`,
    );
  }
  if (page.qvErrors?.length) throw new Error(`page errors: ${page.qvErrors.join('; ')}`);
  report('deep_progress_to_render_ratio', median(ratios));
  await page.context().close();
} finally {
  await browser.close();
  await core.stop();
  removeHome(home);
}
