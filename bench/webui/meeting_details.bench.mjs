// Meeting details page figures on the real headless core, in one browser page per run:
//  - opening a 3,600-line meeting until its first rows show, and
//  - "Generate summary" until the page sends `api_process_transcript`,
// each as a ratio to the time the core calls that step makes take when the same page replays them
// one after another (so the figures say how much the page adds, not how fast this machine is).
//
// Run after a build: node bench/webui/meeting_details.bench.mjs [runs]
// (QV_BINARY and QV_FAKE_AI_PROVIDER name other builds). Figures go to stdout and QV_E2E_REPORT.
import {
  completeOnboarding,
  freshHome,
  launchBrowser,
  openPage,
  removeHome,
  report,
  startAiProvider,
  startCore,
  useCustomEndpointModel,
  withBridge,
} from '../../tests/e2e/harness.mjs';
import { saveMeetingOfLines } from './seed.mjs';

const LINES = 3600;
const RUNS = Number(process.argv[2] ?? 5);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Every core call the page makes from now on, with its arguments.
function recordCalls(page) {
  const calls = [];
  page.on('request', (r) => {
    const m = /\/ipc\/([^/?]+)/.exec(r.url());
    if (m) calls.push({ cmd: decodeURIComponent(m[1]), args: JSON.parse(r.postData() || '{}') });
  });
  return calls;
}

// The same calls made again from the page, one after another; their total time in ms.
function replay(page, calls) {
  return withBridge(
    page,
    async (bridge, list) => {
      const t0 = performance.now();
      for (const { cmd, args } of list) await bridge.invoke(cmd, args).catch(() => undefined);
      return performance.now() - t0;
    },
    calls,
  );
}

const home = freshHome();
const fake = await startAiProvider();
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
  await useCustomEndpointModel(setup, fake.url);
  await setup.context().close();

  const open = [];
  const generate = [];
  for (let run = 0; run < RUNS; run++) {
    let calls;
    const t0 = Date.now();
    const page = await openPage(browser, core, `/meeting-details?id=${id}`, {
      beforeLoad: async (p) => {
        calls = recordCalls(p);
        // The run itself is not started: the figure ends when the page asks for it.
        await p.route('**/ipc/api_process_transcript', (route) => {
          p.qvRunAsked?.(Date.now());
          return route.fulfill({ status: 500, contentType: 'application/json', body: '"benchmark stops here"' });
        });
      },
    });
    await page.getByText(`${LINES} transcript segments`, { exact: true }).first().waitFor();
    await page.getByText(/^Line 1: the team/).first().waitFor();
    const opened = Date.now() - t0;
    const openCalls = calls.filter((c) => !c.cmd.startsWith('plugin:')).splice(0);
    calls.length = 0;

    const asked = new Promise((resolve) => (page.qvRunAsked = resolve));
    const t1 = Date.now();
    await page.getByRole('button', { name: 'Generate AI Summary' }).click();
    const generated = (await asked) - t1;
    const runCalls = calls.filter((c) => c.cmd !== 'api_process_transcript' && !c.cmd.startsWith('plugin:'));

    const openCore = await replay(page, openCalls);
    const runCore = await replay(page, runCalls);
    open.push(opened / openCore);
    generate.push(generated / runCore);
    console.log(
      `run ${run + 1}: open ${opened} ms / core ${openCore.toFixed(1)} ms (${openCalls.length} calls); ` +
        `generate ${generated} ms / core ${runCore.toFixed(1)} ms (${runCalls.length} calls)`,
    );
    await page.context().close();
  }
  report('meeting_details_open_to_core_ratio', median(open));
  report('meeting_details_generate_to_core_ratio', median(generate));
} finally {
  await browser.close();
  await core.stop();
  await fake.stop();
  removeHome(home);
}
