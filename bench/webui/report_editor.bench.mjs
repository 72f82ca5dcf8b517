// How long a long meeting report takes from its arrival on the meeting page to an editable editor,
// as a ratio to the block editor's Markdown import of the same text in the same page; and the
// editor chunk's Brotli size as a fraction of the embedded bundle. Run with Node against a build:
//   node bench/webui/report_editor.bench.mjs
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import {
  SOURCE_DIR,
  callOk,
  completeOnboarding,
  launchBrowser,
  openPage,
  removeHome,
  report,
  startAiProvider,
  startCore,
  storeMeetingReport,
} from '../../tests/e2e/harness.mjs';

const WORDS = 5000;
const ROWS = 50;
const RUNS = 5;

function longReport() {
  const vocabulary = ['budget', 'review', 'hiring', 'roadmap', 'launch', 'customer', 'metrics', 'design', 'risk', 'plan'];
  const paragraphs = [];
  let words = 0;
  for (let p = 0; words < WORDS; p++) {
    const n = Math.min(100, WORDS - words);
    paragraphs.push(Array.from({ length: n }, (_, i) => vocabulary[(p * 7 + i) % vocabulary.length]).join(' ') + '.');
    words += n;
    if (p % 5 === 0) paragraphs.push(`## Part ${p / 5 + 1}`);
  }
  const table = ['| Topic | Time stamp |', '| --- | --- |'];
  for (let r = 0; r < ROWS; r++) table.push(`| Item ${r + 1} | ${Math.floor(r / 2)}:${String((r * 7) % 60).padStart(2, '0')} |`);
  return ['# Meeting report', '', ...paragraphs.flatMap((t) => [t, '']), ...table].join('\n');
}

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}
const brotli = (path) => brotliCompressSync(readFileSync(path), { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const out = join(SOURCE_DIR, 'webui', 'out');
  const manifest = JSON.parse(readFileSync(join(out, '_app', 'manifest.json'), 'utf8'));
  const entry = manifest['src/components/report/RichTextEditor.tsx'];
  if (!entry) throw new Error('the editor is not a chunk of its own');
  const editorFiles = [entry.file, ...(entry.css ?? [])].map((f) => join(out, f));
  const editorBytes = editorFiles.reduce((n, f) => n + brotli(f), 0);
  const bundleBytes = walk(out)
    .filter((f) => !f.includes(`${join('_app', 'manifest.json')}`))
    .reduce((n, f) => n + brotli(f), 0);
  const home = readFileSync(join(out, 'index.html'), 'utf8');
  if (home.includes(entry.file)) throw new Error('the home page names the editor chunk');
  report('report_editor_chunk_brotli_bytes', editorBytes);
  report('report_editor_chunk_fraction_of_bundle', editorBytes / bundleBytes);

  const provider = await startAiProvider();
  const core = await startCore();
  const browser = await launchBrowser();
  try {
    await completeOnboarding(browser, core);
    const seed = await openPage(browser, core, '/404');
    const markdown = longReport();
    const saved = await callOk(seed, 'api_save_transcript', {
      meetingTitle: 'Long report',
      transcripts: [{ id: 'l1', text: 'hello', timestamp: new Date().toISOString(), audio_start_time: 0, source: 'mic' }],
      folderPath: null,
      speakerNames: {},
    });
    await storeMeetingReport(seed, provider, saved.meeting_id, { markdown });
    await seed.context().close();

    const ratios = [];
    for (let run = 0; run < RUNS; run++) {
      const page = await openPage(browser, core, `/meeting-details?id=${saved.meeting_id}`);
      // Arrival: the summary answer reaches the page; ready: the editor is editable with the table linked.
      const arrived = page
        .waitForResponse((r) => r.url().includes('api_get_summary'), { timeout: 60000 })
        .then(() => page.evaluate(() => performance.now()));
      await page.locator('.qv-report [contenteditable="true"] a[href^="#recording-time="]').first().waitFor({ timeout: 60000 });
      const ready = await page.evaluate(() => performance.now());
      const arrival = await arrived;
      const importMs = await page.evaluate(
        async ([file, md]) => {
          const mod = await import('/' + file);
          const t0 = performance.now();
          mod.importMarkdown(md);
          return performance.now() - t0;
        },
        [entry.file, markdown],
      );
      ratios.push((ready - arrival) / importMs);
      await page.context().close();
    }
    report('report_editor_ready_over_import_ratio', median(ratios));
  } finally {
    await provider.stop();
    await browser.close();
    await core.stop();
    removeHome(core.home);
  }
}

await main();
