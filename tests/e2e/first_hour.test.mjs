// A new user's first hour in a browser against the real headless core, at the window's own size and
// the common ones above it, with the sidebar open and closed: every control of the main road is the
// topmost element at its centre (recording dock, meeting header and toolbars, transcript lines, the
// report with its table, the summary model dialog, the settings tabs); an audio file chosen with the
// browser's own picker becomes a meeting; a context document attached from the browser lands in the
// meeting's context; the library search finds a corrected line by its correction and no longer by
// the misheard word; the report's internal evidence marker reaches neither the editor nor the
// clipboard; a meeting read for 10 s before Play plays at once into the suite's sound daemon; and a
// failed speaker identification is said once, in words that name what is missing.
// A second walk at the window's own size follows as one table: from a fresh onboarding to the meeting
// page, each control is the topmost element at its centre and each message reads as the user sees it.
// A third walk, one more table at that size: the model downloads with no reachable host and with a
// host that takes the connection and never answers (each ends in its own words, once, with a Try
// Again that tries again), the Get Started focus ring, a transcript that fills its pane (Identify
// speakers below it coming into view with its answer when pressed), a library
// search result that shows its line, meetings of one title told apart in the sidebar, and a relaunch
// that keeps its address, so a bookmark opens signed in and in the theme chosen.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  APP_DATA_FOLDER,
  SOURCE_DIR,
  callOk,
  completeOnboarding,
  freeLoopbackPort,
  freshHome,
  HOME_BUTTON_SHOWN,
  launchBrowser,
  openPage,
  removeHome,
  report,
  startAiProvider,
  startCore,
  startFromDock,
  storeMeetingReport,
} from './harness.mjs';
import { installParakeetModel } from './parakeet_models.mjs';
import { startPulse } from './pulse.mjs';
import { ONBOARDING_SMALL_VIEWS, ONBOARDING_TOP, chromiumPage, identifySpeakersAnswersInView, playsAtOnceAfterReading, toastsOver } from './walk.mjs';

const WAIT_MS = 60000;
const NO_MODEL_HOSTS = { REGISTRY_URL: 'http://127.0.0.1:9', MODEL_REGISTRY_URL: 'http://127.0.0.1:9', HF_ENDPOINT: 'http://127.0.0.1:9' };
const MARKER = '<!-- quorvantelix:source-evidence -->';
const REPORT = [
  '# Weekly review',
  '',
  '## Action items',
  '',
  '| Owner | Task | Due date | Source quote |',
  '| --- | --- | --- | --- |',
  '| Ana Lindqvist | Send the revised quarterly budget to the finance committee | Thursday afternoon | "I will send the budget on Thursday" |',
  '',
  '',
  MARKER,
  '_Figures said in the meeting but not in this summary:_',
  '',
  '- 40 percent',
].join('\n');

// The window's own size (1100×700) and the common screens above it, each with the sidebar open and
// closed: the rows of every layout table below.
const VIEWPORTS = [
  { width: 1100, height: 700 },
  { width: 1280, height: 800 },
  { width: 1440, height: 900 },
  { width: 1920, height: 1080 },
];
const ROWS = VIEWPORTS.flatMap((viewport) =>
  ['expanded', 'collapsed'].map((sidebar) => ({ viewport, sidebar, name: `${viewport.width}×${viewport.height}, sidebar ${sidebar}` })),
);

let pulse;
let core;
let browser;
let provider;
let meetingId;
const home = freshHome();

function line(i, text) {
  return {
    id: `line-${i}`,
    text,
    timestamp: new Date(Date.UTC(2026, 2, 5, 9, 0, i)).toISOString(),
    audio_start_time: i * 3,
    audio_end_time: i * 3 + 2,
    duration: 2,
    source: 'mic',
  };
}

before(async () => {
  installParakeetModel(home);
  pulse = await startPulse();
  provider = await startAiProvider();
  // The diarization helper finds no model registry here, so identification fails as a user's does.
  // Model downloads (Whisper's included) go nowhere but a closed loopback port.
  core = await startCore({ home, env: { ...pulse.env, ...NO_MODEL_HOSTS } });
  // The page plays into the suite's sound daemon, as a desktop browser plays into its sound server.
  browser = await launchBrowser({ env: pulse.env });
  await completeOnboarding(browser, core);
  const page = await openPage(browser, core, '/404');
  // A meeting with its audio, so its header offers everything (Enhance needs the recording).
  const { save_folder: recordings } = await callOk(page, 'get_recording_preferences');
  const folder = join(recordings, 'weekly-review');
  mkdirSync(folder, { recursive: true });
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'anullsrc=r=16000:cl=mono', '-t', '10', '-c:a', 'aac', join(folder, 'audio.mp4')]);
  const saved = await callOk(page, 'api_save_transcript', {
    meetingTitle: 'Weekly review',
    transcripts: [line(1, 'Ana opens the weekly review.'), line(2, 'The quarterly bugdet goes out on Thursday.')],
    folderPath: folder,
    speakerNames: {},
  });
  meetingId = saved.meeting_id;
  const stored = await callOk(page, 'api_get_meeting_transcripts', { meetingId, limit: 10, offset: 0 });
  const misheard = stored.transcripts.find((t) => /bugdet/.test(t.text));
  await callOk(page, 'transcript_set_text', {
    meetingId,
    transcriptId: misheard.id,
    text: 'The quarterly budget goes out on Thursday.',
  });
  await storeMeetingReport(page, provider, meetingId, { markdown: REPORT });
  await page.context().close();
});

after(async () => {
  await browser?.close();
  await core?.stop();
  await provider?.stop();
  await pulse?.stop();
  removeHome(home);
});

// Why the centre of `locator` is not the control itself (or inside it) within the window, or null
// when it is. `scroll` first brings the control into view inside its scrolling pane, as a user would.
async function notTopmost(locator, { scroll = false } = {}) {
  try {
    await locator.waitFor({ state: 'visible', timeout: 15000 });
    if (scroll) await locator.scrollIntoViewIfNeeded({ timeout: 5000 });
  } catch {
    return 'not shown';
  }
  return locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) return `centre ${x},${y} is off-screen`;
    const hit = document.elementFromPoint(x, y);
    if (hit === el || el.contains(hit)) return null;
    const name = (n) => (n ? `${n.tagName.toLowerCase()}${n.getAttribute('aria-label') ? `[${n.getAttribute('aria-label')}]` : ''} "${(n.textContent ?? '').trim().slice(0, 40)}"` : 'nothing');
    return `covered by ${name(hit)}`;
  });
}

// Resolves once the page has drawn twice after a change, so the media-query listeners have run.
const settled = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function setSidebar(page, state) {
  const toggle = page.getByRole('button', { name: state === 'expanded' ? 'Expand navigation' : 'Collapse navigation' });
  if (await toggle.count()) await toggle.first().click();
  await page.locator(`.qv-main[data-sidebar="${state}"]`).waitFor({ timeout: WAIT_MS });
}

// Walks the table: every row's window size and sidebar state, with every control of `controls()`
// checked at each (between `open` and `close`, when given, such as a dialog's); fails once with every
// row and control that did not hold.
async function checkTable(page, controls, { open, close } = {}) {
  const failures = [];
  for (const row of ROWS) {
    await page.setViewportSize(row.viewport);
    await setSidebar(page, row.sidebar);
    await open?.();
    await settled(page);
    for (const [what, locator, options] of controls()) {
      const why = await notTopmost(locator.first(), options);
      if (why) failures.push(`${row.name}: ${what} ${why}`);
    }
    await close?.();
  }
  assert.deepEqual(failures, []);
}

// The text the page hands to the clipboard, captured as it is written.
async function captureClipboard(page) {
  await page.addInitScript(() => {
    window.__copied = [];
    Object.defineProperty(navigator, 'clipboard', {
      value: { writeText: async (t) => void window.__copied.push(t), readText: async () => '' },
    });
  });
}

describe('the main road at the window sizes a user has', () => {
  // One page walks every table, resized from row to row.
  let page;
  before(async () => {
    page = await openPage(browser, core, `/meeting-details?id=${meetingId}`);
    // No sliding sidebar: each row is checked as it comes to rest, not halfway.
    await page.emulateMedia({ reducedMotion: 'reduce' });
  });
  after(() => page?.context().close());

  it("keeps the meeting's header, toolbars, transcript, report and its table reachable", async () => {
    await page.locator('.qv-report [contenteditable="true"]').getByText('40 percent').waitFor({ timeout: WAIT_MS });
    await checkTable(page, () => [
      ['Publish disclosure', page.getByText('Publish to Talvoric')],
      ['Copy all', page.getByRole('button', { name: 'Copy all' })],
      ['Audio folder', page.getByRole('button', { name: 'Open meeting audio folder' })],
      ['Enhance', page.getByRole('button', { name: 'Enhance' })],
      ['Transcript search', page.getByPlaceholder('Search this transcript')],
      ['Play', page.getByRole('button', { name: 'Play recording' })],
      ['first line', page.getByText('Ana opens the weekly review.'), { scroll: true }],
      ['Generate summary', page.getByRole('button', { name: /AI Summary$/ })],
      ['Summary settings', page.getByRole('button', { name: 'Summary model settings' })],
      ['Save', page.getByRole('button', { name: 'Save summary changes' })],
      ['Copy', page.getByRole('button', { name: 'Copy Summary' })],
      ['report table', page.locator('.qv-report').getByText('Source quote'), { scroll: true }],
      ['Summary context', page.getByText('Summary context', { exact: false })],
    ]);
  });

  it('keeps the summary model and import dialogs within the window', async () => {
    const dialog = page.getByRole('dialog');
    const closed = async (close) => {
      await close.click();
      await dialog.waitFor({ state: 'hidden', timeout: WAIT_MS });
    };
    const close = dialog.getByRole('button', { name: 'Close model settings' });
    await checkTable(
      page,
      () => [
        ['dialog title', dialog.getByText('Model Settings')],
        ['provider select', dialog.getByLabel('Summarization Model')],
        ['dialog Save', dialog.getByRole('button', { name: 'Save', exact: true }), { scroll: true }],
        ['dialog close', close],
      ],
      {
        open: () => page.getByRole('button', { name: 'Summary model settings' }).click(),
        close: () => closed(close),
      },
    );
    const closeImport = dialog.getByRole('button', { name: 'Close', exact: true });
    await checkTable(
      page,
      () => [
        ['import heading', dialog.getByRole('heading')],
        ['Select Audio File', dialog.getByRole('button', { name: 'Select Audio File' }), { scroll: true }],
        ['import close', closeImport],
      ],
      {
        open: () => page.getByRole('navigation').getByRole('button', { name: /Import audio/i }).click(),
        close: () => closed(closeImport),
      },
    );
  });

  it('keeps every settings tab reachable', async () => {
    await page.goto(core.url('/settings'));
    const tabs = page.getByRole('tab');
    await tabs.first().waitFor({ timeout: WAIT_MS });
    const count = await tabs.count();
    assert.ok(count >= 7, `only ${count} settings tabs`);
    await checkTable(page, () => Array.from({ length: count }, (_, i) => [`settings tab ${i + 1}`, tabs.nth(i)]));

    // The Models tab says what this user has: the Parakeet model in use, the summary model behind a
    // server on this computer, the whole built-in catalogue, and no translation model on disk.
    await page.getByRole('tab', { name: 'Models' }).click();
    const row = (name) => page.getByRole('region', { name });
    await row('Transcription').getByRole('button', { name: /Parakeet Lightning/, pressed: true }).waitFor({ timeout: WAIT_MS });
    await row('Summary').getByText('Using custom-openai (local server). Pick a built-in model to switch.').waitFor({ timeout: WAIT_MS });
    const summaryModels = await row('Summary').locator('[data-choice]').evaluateAll((els) => els.map((e) => e.dataset.choice));
    assert.deepEqual(summaryModels, ['qwen3.5:9b', 'qwen3.5:4b', 'qwen3.5:2b', 'gemma3:4b', 'gemma3:1b']);
    await row('Translation').getByText('No translation model is on disk yet. Download one below to translate live.').waitFor({ timeout: WAIT_MS });
  });

  it('keeps the dock clear of the sidebar, and Pause, Resume and Stop while recording', async () => {
    await page.goto(core.url('/'));
    const dock = page.getByRole('group', { name: 'Recording dock' });
    const button = (name) => dock.getByRole('button', { name, exact: true });
    await checkTable(page, () => [
      ['capture mode', dock.getByRole('radio', { name: 'Meeting' })],
      ['Start', button('Start recording')],
    ]);
    await setSidebar(page, 'expanded');
    await startFromDock(page);
    await checkTable(page, () => [
      ['Pause', button('Pause recording')],
      ['Stop', button('Stop and save recording')],
    ]);
    await button('Pause recording').click();
    await checkTable(page, () => [
      ['Resume', button('Resume recording')],
      ['Stop', button('Stop and save recording')],
    ]);
    await button('Resume recording').click();
    await button('Pause recording').waitFor({ timeout: WAIT_MS });
    await button('Stop and save recording').click();
    await page.waitForURL(/meeting-details/, { timeout: 5 * WAIT_MS });
  });
});

describe('the recording plays as the user reads', () => {
  it('plays at once a meeting that was open 10 s before Play, into the sound server', async () => {
    const page = await openPage(browser, core, `/meeting-details?id=${meetingId}`);
    await page.waitForFunction(() => Number.isFinite(document.querySelector('audio')?.duration), null, { timeout: WAIT_MS });
    report('chromium.play_after_10s_open_ms', await playsAtOnceAfterReading(chromiumPage(page), { openMs: 10000, streams: () => pulse.pactl('list', 'short', 'sink-inputs') }));
    await page.context().close();
  });
});

describe('files chosen in the browser', () => {
  const uploads = () => {
    try {
      return readdirSync(join(home, 'data', 'com.morvek.quorvantelix-v2', 'uploads'));
    } catch {
      return [];
    }
  };

  it('imports an audio file from the browser picker as a new meeting and frees the upload', async () => {
    const page = await openPage(browser, core, '/');
    await page.setViewportSize(VIEWPORTS[0]);
    await page.getByRole('button', { name: /Import audio/i }).first().click();
    const chooser = page.waitForEvent('filechooser', { timeout: WAIT_MS });
    await page.getByRole('button', { name: 'Select Audio File' }).click();
    await (await chooser).setFiles(join(SOURCE_DIR, 'third_party', 'samples', 'jfk.wav'));
    const title = page.getByPlaceholder('Enter meeting title');
    await title.waitFor({ timeout: WAIT_MS });
    assert.equal(await title.inputValue(), 'jfk');
    await title.fill('Inaugural address');
    await page.getByRole('button', { name: 'Import', exact: true }).click();
    await page.waitForURL(/meeting-details\?id=/, { timeout: 5 * WAIT_MS });
    await page.getByRole('heading', { name: 'Inaugural address' }).waitFor({ timeout: WAIT_MS });
    const meetings = await callOk(page, 'api_get_meetings');
    assert.ok(meetings.some((m) => m.title === 'Inaugural address'));
    assert.deepEqual(uploads(), []);
    await page.context().close();
  });

  it('attaches a context document chosen in the browser', async () => {
    const page = await openPage(browser, core, `/meeting-details?id=${meetingId}`);
    await page.setViewportSize(VIEWPORTS[0]);
    await page.getByText('Summary context', { exact: false }).first().click();
    const doc = join(home, 'agenda.md');
    writeFileSync(doc, '# Agenda\n\n1. Budget for the third quarter\n');
    const chooser = page.waitForEvent('filechooser', { timeout: WAIT_MS });
    await page.getByRole('button', { name: 'Attach document' }).click();
    await (await chooser).setFiles(doc);
    await page.getByText('Added agenda.md (', { exact: false }).waitFor({ timeout: WAIT_MS });
    await page.getByText('Context saved for this meeting.').waitFor({ timeout: WAIT_MS });
    const context = await callOk(page, 'api_get_meeting_summary_context', { meetingId });
    assert.match(context, /From agenda\.md:\n# Agenda\n\n1\. Budget for the third quarter/);
    assert.deepEqual(uploads(), []);
    await page.context().close();
  });
});

describe('what the user sees is what the program finds and copies', () => {
  it('keeps the evidence marker out of the editor and the copied report', async () => {
    const page = await openPage(browser, core, `/meeting-details?id=${meetingId}`, { beforeLoad: captureClipboard });
    const editor = page.locator('.qv-report [contenteditable="true"]');
    await editor.waitFor({ timeout: WAIT_MS });
    await editor.getByText('40 percent').waitFor({ timeout: WAIT_MS });
    assert.doesNotMatch(await editor.innerText(), /quorvantelix:source-evidence/);
    await page.getByRole('button', { name: 'Copy Summary' }).click();
    await page.waitForFunction(() => window.__copied.length > 0, null, { timeout: WAIT_MS });
    const copied = await page.evaluate(() => window.__copied[0]);
    assert.match(copied, /40 percent/);
    assert.doesNotMatch(copied, /source-evidence|<!--/);
    await page.context().close();
  });

  it('finds a corrected line in the library by its correction, and no longer by the misheard word', async () => {
    const page = await openPage(browser, core, '/');
    await page.setViewportSize(VIEWPORTS[0]);
    const search = page.getByRole('searchbox', { name: 'Search meeting library' });
    const meeting = page.locator(`[data-meeting-id="${meetingId}"]`);
    // The meeting is listed (under the title its first summary gave it) before any search.
    await meeting.waitFor({ timeout: WAIT_MS });
    await search.fill('budget');
    await meeting.getByText('Match: The quarterly budget goes out on Thursday.').waitFor({ timeout: WAIT_MS });
    await search.fill('bugdet');
    await meeting.waitFor({ state: 'detached', timeout: WAIT_MS });
    await page.getByText('Searching...').waitFor({ state: 'hidden', timeout: WAIT_MS });
    assert.equal(await meeting.count(), 0);
    await page.context().close();
  });
});

describe('failures that say what is missing', () => {
  it('says once per run that speaker identification needs its voice models', async () => {
    const page = await openPage(browser, core, '/');
    // Two recordings, each followed by an identification that fails for want of its models.
    const shown = [];
    await page.exposeFunction('__toastSeen', (t) => shown.push(t));
    for (let i = 0; i < 2; i++) {
      await page.goto(core.url('/'));
      await page.evaluate(() => {
        new MutationObserver(() => {
          for (const t of document.querySelectorAll('[data-sonner-toast]:not([data-seen])')) {
            t.setAttribute('data-seen', '1');
            window.__toastSeen(t.textContent ?? '');
          }
        }).observe(document.body, { childList: true, subtree: true });
      });
      await startFromDock(page);
      await page.getByRole('button', { name: 'Stop and save recording' }).click();
      await page.waitForURL(/meeting-details/, { timeout: 5 * WAIT_MS });
      const deadline = Date.now() + 2 * WAIT_MS;
      while (!shown.some((t) => /Speaker identification needs its two voice models|not identified/.test(t))) {
        assert.ok(Date.now() < deadline || i > 0, `no identification outcome: ${JSON.stringify(shown)}`);
        if (i > 0 && Date.now() > deadline) break;
        await page.waitForTimeout(200);
      }
    }
    const told = shown.filter((t) => t.includes('Speaker identification needs its two voice models'));
    assert.equal(told.length, 1, JSON.stringify(shown));
    // It says what the next run needs rather than waiting for models that nothing puts in place.
    assert.match(told[0], /Your transcript was not changed\. .*Identify speakers in the meeting/, told[0]);
    assert.doesNotMatch(told[0], /once the models are in place/, told[0]);
    assert.ok(!shown.some((t) => /Broken pipe/i.test(t)), JSON.stringify(shown));
    await page.context().close();
  });
});

// The second walk, at 1100×700: what a new user trips over in the first hour, one row each. A row
// returns the problems it found (an empty list when the control is reachable and the message reads
// right), so one failing row names everything that was wrong with it.
const SMALL = VIEWPORTS[0];
const hovered = async (row) => {
  await row.scrollIntoViewIfNeeded();
  await row.hover();
};
// Runs `walk` against a core of its own on a fresh home (with `env` added), then ends both.
async function onFreshCore(env, walk, { prepare } = {}) {
  const fresh = freshHome();
  prepare?.(fresh);
  const first = await startCore({ home: fresh, env: { ...pulse.env, ...env } });
  try {
    return await walk(first);
  } finally {
    await first.stop();
    removeHome(fresh);
  }
}

// From the welcome through the overview to the download step, `atButton` asked at each button.
async function walkToDownloads(page, atButton = async () => {}) {
  for (const [heading, button] of [
    ['Good conversations deserve your attention.', 'Get Started'],
    ['Setup Overview', "Let's Go"],
  ]) {
    await page.getByText(heading, { exact: true }).waitFor({ timeout: WAIT_MS });
    await atButton(button);
    await page.getByRole('button', { name: button }).click();
  }
  await page.getByText('Getting things ready', { exact: true }).waitFor({ timeout: WAIT_MS });
}

const SECOND_WALK = [
  {
    what: "onboarding's Get Started, Let's Go and Continue at 1100×700 and 1280×800, the download in MB",
    async check() {
      const problems = [];
      return onFreshCore(NO_MODEL_HOSTS, async (first) => {
        const page = await openPage(browser, first, '/');
        await page.setViewportSize(SMALL);
        await walkToDownloads(page, async (button) => {
          const why = await notTopmost(page.getByRole('button', { name: button }));
          if (why) problems.push(`${button} ${why}`);
        });
        const card = page.getByRole('region', { name: 'Transcription Engine' });
        await page.locator('section[aria-label="Transcription Engine"][data-status="completed"]').waitFor({ timeout: WAIT_MS });
        const said = await card.innerText();
        if (!/~670 MB/.test(said) || /MiB|639/.test(said)) problems.push(`Transcription card reads ${JSON.stringify(said)}`);
        const proceed = page.getByRole('button', { name: 'Continue' });
        for (const viewport of [SMALL, VIEWPORTS[1]]) {
          await page.setViewportSize(viewport);
          await settled(page);
          const why = await notTopmost(proceed);
          if (why) problems.push(`Continue at ${viewport.width}×${viewport.height} ${why}`);
        }
        await page.context().close();
        return problems;
      }, { prepare: installParakeetModel });
    },
  },
  {
    what: 'Regenerate asks before it replaces the report, and keeps it when the user says no',
    async check() {
      const page = await openPage(browser, core, `/meeting-details?id=${meetingId}`);
      await page.setViewportSize(SMALL);
      const problems = [];
      await page.locator('.qv-report [contenteditable="true"]').getByText('40 percent').waitFor({ timeout: WAIT_MS });
      const regenerate = page.getByRole('button', { name: 'Regenerate AI Summary' });
      const why = await notTopmost(regenerate);
      if (why) problems.push(`Regenerate ${why}`);
      const asked = page.waitForEvent('dialog', { timeout: WAIT_MS }).then(async (d) => {
        const message = d.message();
        await d.dismiss();
        return message;
      });
      await regenerate.click();
      const message = await asked;
      if (message !== 'Regenerate the summary? The current summary, with any edits you saved to it, will be replaced and cannot be restored.')
        problems.push(`asked ${JSON.stringify(message)}`);
      await settled(page);
      if (!(await page.locator('.qv-report').getByText('40 percent').isVisible())) problems.push('the report went after "no"');
      if (await page.getByRole('button', { name: 'Stop summary generation' }).count()) problems.push('a run started after "no"');
      await page.context().close();
      return problems;
    },
  },
  {
    what: "Deep transcript offers its missing Whisper model's download, and says why the download failed",
    async check() {
      const page = await openPage(browser, core, `/meeting-details?id=${meetingId}`);
      await page.setViewportSize(SMALL);
      await page.getByRole('tab', { name: /Transcript/ }).first().click().catch(() => {});
      const problems = [];
      const bar = page.getByRole('group', { name: 'Deep transcript' });
      const needed = bar.getByText('Needs the Whisper large-v3 model (2.9 GiB), not on this computer yet.');
      try {
        await needed.waitFor({ timeout: WAIT_MS });
      } catch {
        problems.push(`the bar reads ${JSON.stringify(await bar.innerText().catch(() => 'nothing'))}`);
        await page.context().close();
        return problems;
      }
      if (await bar.getByRole('button', { name: 'Deep transcript' }).isEnabled()) problems.push('Deep transcript is offered without its model');
      const download = bar.getByRole('button', { name: 'Download Whisper large-v3' });
      const why = await notTopmost(download, { scroll: true });
      if (why) problems.push(`Download ${why}`);
      await download.click();
      // Said in the onboarding cards' words, in one line above the transcript.
      const failed = bar.getByRole('alert').filter({ hasText: /^Whisper large-v3 could not be downloaded\. Quorvantelix could not reach the model server/ });
      try {
        await failed.waitFor({ timeout: WAIT_MS });
        const said = await failed.textContent();
        if (RAW_WORDS.test(said)) problems.push(`the bar reads ${JSON.stringify(said)}`);
        const [height, line] = await failed.evaluate((el) => [el.getBoundingClientRect().height, parseFloat(getComputedStyle(el).lineHeight)]);
        if (height > line * 1.5) problems.push(`the failure takes ${height} px, more than one line of ${line} px`);
      } catch {
        problems.push(`after the failed download the bar reads ${JSON.stringify(await bar.innerText())}`);
      }
      await page.context().close();
      return problems;
    },
  },
  {
    what: "Settings › Models says a failed download in the product's words, in the place of its Downloading toast",
    async check() {
      const page = await openPage(browser, core, '/settings?tab=models');
      await page.setViewportSize(SMALL);
      const problems = [];
      await page.getByRole('button', { name: /^Download small\b/ }).click({ timeout: WAIT_MS });
      const failed = page.locator('[data-sonner-toast]').filter({ hasText: 'small could not be downloaded' });
      try {
        await failed.waitFor({ timeout: WAIT_MS });
        const said = await failed.innerText();
        if (!/could not reach the model server/.test(said) || RAW_WORDS.test(said)) problems.push(`the toast reads ${JSON.stringify(said)}`);
        const toasts = await page.locator('[data-sonner-toast]').allInnerTexts();
        if (toasts.some((t) => t.includes('Downloading small'))) problems.push(`"Downloading small…" stays beside it: ${JSON.stringify(toasts)}`);
      } catch {
        problems.push(`no failure toast; the toasts read ${JSON.stringify(await page.locator('[data-sonner-toast]').allInnerTexts())}`);
      }
      await page.context().close();
      return problems;
    },
  },
  {
    what: 'a sidebar rename reaches the open meeting header, and the whole highlighted row is the button',
    async check() {
      const page = await openPage(browser, core, `/meeting-details?id=${meetingId}`);
      await page.setViewportSize(SMALL);
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await setSidebar(page, 'expanded');
      const problems = [];
      const row = page.locator(`[data-meeting-id="${meetingId}"]`);
      await row.waitFor({ timeout: WAIT_MS });
      const edge = await row.evaluate((el) => {
        const box = el.getBoundingClientRect();
        const open = el.querySelector('button');
        return [box.top + 2, box.bottom - 2].map((y) => {
          const hit = document.elementFromPoint(box.left + box.width / 3, y);
          return hit === open || open.contains(hit);
        });
      });
      if (edge.includes(false)) problems.push(`the row's top and bottom edge open the meeting: ${JSON.stringify(edge)}`);
      // The page header's own heading (the report below may hold a level-1 heading too).
      const heading = page.locator('header h1');
      await heading.waitFor({ timeout: WAIT_MS });
      const before = (await heading.innerText()).trim();
      const rename = async (title) => {
        await hovered(row);
        await row.getByRole('button', { name: 'Edit meeting title' }).click();
        await page.getByPlaceholder('Enter meeting title').fill(title);
        await page.getByRole('dialog').getByRole('button', { name: 'Save', exact: true }).click();
        await page.getByRole('dialog').waitFor({ state: 'hidden', timeout: WAIT_MS });
      };
      await rename('Budget review, renamed');
      try {
        await page.locator('header h1', { hasText: 'Budget review, renamed' }).waitFor({ timeout: WAIT_MS });
      } catch {
        problems.push(`the header still reads ${JSON.stringify(await heading.innerText())}`);
      }
      await rename(before);
      await page.context().close();
      return problems;
    },
  },
  {
    what: 'Reassign opens on the passage clicked and says a name may spread to the same voice',
    async check() {
      const page = await openPage(browser, core, `/meeting-details?id=${meetingId}`);
      await page.setViewportSize(SMALL);
      const problems = [];
      const line = page.locator('.qv-segment').filter({ hasText: 'The quarterly budget goes out on Thursday.' });
      await line.waitFor({ timeout: WAIT_MS });
      await hovered(line);
      await line.getByRole('button', { name: 'Reassign speaker for this passage' }).click();
      const dialog = page.getByRole('dialog');
      const current = dialog.locator('li[aria-current="true"]');
      await current.waitFor({ timeout: WAIT_MS });
      if (!/The quarterly budget goes out on Thursday\./.test(await current.innerText()))
        problems.push(`the dialog marks ${JSON.stringify(await current.innerText())}`);
      const why = await notTopmost(current);
      if (why) problems.push(`the marked passage ${why}`);
      await dialog.getByRole('button', { name: '+ New speaker' }).click();
      const note = dialog.getByText(/^Identify speakers may later give .+ every unnamed passage in the same voice; passages you reassigned or named keep theirs\.$/);
      if (!(await note.count())) problems.push(`no word on the spread: ${JSON.stringify(await dialog.innerText())}`);
      const cancel = dialog.getByRole('button', { name: 'Cancel' });
      const whyCancel = await notTopmost(cancel);
      if (whyCancel) problems.push(`Cancel ${whyCancel}`);
      await cancel.click();
      await page.context().close();
      return problems;
    },
  },
  {
    what: "a bottom toast sits above the home page's dock, which stays reachable under it",
    async check() {
      const page = await openPage(browser, core, '/');
      await page.setViewportSize(SMALL);
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await setSidebar(page, 'expanded');
      const problems = [];
      const row = page.locator(`[data-meeting-id="${meetingId}"]`);
      await row.waitFor({ timeout: WAIT_MS });
      await hovered(row);
      await row.getByRole('button', { name: 'Edit meeting title' }).click();
      await page.getByPlaceholder('Enter meeting title').fill('   ');
      await page.getByRole('dialog').getByRole('button', { name: 'Save', exact: true }).click();
      const toast = page.locator('[data-sonner-toast]').filter({ hasText: 'Meeting title cannot be empty' });
      await toast.waitFor({ timeout: WAIT_MS });
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'hidden', timeout: WAIT_MS });
      const dock = page.getByRole('group', { name: 'Recording dock' });
      const [t, d] = [await toast.boundingBox(), await dock.boundingBox()];
      if (!t || !d || t.y + t.height > d.y) problems.push(`toast ${JSON.stringify(t)} overlaps the dock ${JSON.stringify(d)}`);
      const why = await notTopmost(dock.getByRole('button', { name: 'Start recording', exact: true }));
      if (why) problems.push(`Start ${why}`);
      await page.context().close();
      return problems;
    },
  },
  {
    what: "Settings › General shows the recognition engine's whole name",
    async check() {
      const page = await openPage(browser, core, '/settings');
      await page.setViewportSize(SMALL);
      const engine = page.getByRole('combobox', { name: 'Recognition engine / Moteur de reconnaissance' });
      try {
        await engine.waitFor({ timeout: WAIT_MS });
        await engine.scrollIntoViewIfNeeded();
      } catch {
        await page.context().close();
        return ['no recognition engine menu on the General tab'];
      }
      // The chosen option's text against the room the closed menu gives it (its padding and arrow aside).
      const fit = await engine.evaluate((el) => {
        const style = getComputedStyle(el);
        const context = document.createElement('canvas').getContext('2d');
        context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        const text = el.options[el.selectedIndex]?.text ?? '';
        return { text, needed: context.measureText(text).width, room: el.clientWidth - 40 };
      });
      await page.context().close();
      return fit.needed <= fit.room ? [] : [`"${fit.text}" needs ${Math.ceil(fit.needed)} px in ${fit.room} px`];
    },
  },
];

describe('the second walk at the window size', () => {
  for (const row of SECOND_WALK) {
    it(row.what, async () => {
      assert.deepEqual(await row.check(), []);
    });
  }
});

// The third walk, at 1100×700. The stall bound of every download is the program's own 30 s.
const STALL_BOUND_MS = 30000;
// Words no download failure may show a user: a transfer library's, an address, a port.
const RAW_WORDS = /127\.0\.0\.1|port \d|curl|Could not connect|Couldn't|https?:\/\/|resolve host/i;

// A loopback host that accepts every connection and never sends a byte.
async function startSilentHost() {
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  let accepted = 0;
  server.on('connection', () => accepted++);
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    accepted: () => accepted,
    stop: () => {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// Onboarding's download step on a fresh home whose model hosts are `hosts`: both cards end in an
// error within `bound`, each says what is wrong and what to do in the product's words (`words`),
// the step indicator and Try Again are reachable, one toast at most tells each download, Continue
// waits for the transcription engine, and Try Again sends the download out once more.
async function downloadsFailInTheirOwnWords(hosts, { name, words, bound, triedAgain }) {
  const problems = [];
  return onFreshCore(hosts, async (first) => {
    const page = await openPage(browser, first, '/');
    await page.setViewportSize(SMALL);
    await walkToDownloads(page);
    const started = Date.now();
    for (const cardName of ['Transcription Engine', 'Summary Engine']) {
      const card = page.locator(`section[aria-label="${cardName}"]`);
      try {
        await page.locator(`section[aria-label="${cardName}"][data-status="error"]`).waitFor({ timeout: bound + WAIT_MS });
      } catch {
        problems.push(`${cardName} still reads ${JSON.stringify(await card.innerText())} after ${Date.now() - started} ms`);
        continue;
      }
      const said = await card.innerText();
      if (!words.test(said) || RAW_WORDS.test(said)) problems.push(`${cardName} reads ${JSON.stringify(said)}`);
      const why = await notTopmost(card.getByRole('button', { name: 'Try Again' }), { scroll: true });
      if (why) problems.push(`${cardName} Try Again ${why}`);
    }
    report(`first_hour.${name}_download_error_ms`, Date.now() - started);
    const indicator = page.getByRole('list', { name: 'Setup steps' });
    const whyIndicator = await notTopmost(indicator);
    if (whyIndicator) problems.push(`the step indicator ${whyIndicator}`);
    // No toast lies over the step's top, at this size or in a small view.
    for (const size of [SMALL, ...ONBOARDING_SMALL_VIEWS]) {
      await page.setViewportSize(size);
      for (const over of await page.evaluate(toastsOver, ONBOARDING_TOP)) problems.push(`at ${size.width} × ${size.height} ${over}`);
    }
    await page.setViewportSize(SMALL);
    if (await page.getByRole('button', { name: 'Continue' }).isEnabled()) problems.push('Continue is enabled without the transcription engine');
    const before = triedAgain?.();
    const retried = page.waitForRequest((r) => r.url().includes('parakeet_retry_download'), { timeout: WAIT_MS }).catch(() => null);
    await page.locator('section[aria-label="Transcription Engine"]').getByRole('button', { name: 'Try Again' }).click();
    if (!(await retried)) problems.push('Try Again asked the core for nothing');
    if (triedAgain) {
      // A stalled host: the retry reaches it again (its own end would take the bound once more).
      const deadline = Date.now() + WAIT_MS;
      while (triedAgain() <= before && Date.now() < deadline) await page.waitForTimeout(100);
      if (triedAgain() <= before) problems.push('Try Again sent nothing to the model host');
    } else {
      await page.locator('section[aria-label="Transcription Engine"][data-status="error"]').waitFor({ timeout: WAIT_MS });
    }
    await settled(page);
    const toasts = await page.locator('[data-sonner-toast]').allInnerTexts();
    const told = toasts.filter((t) => /Transcription Model|Download retry failed/.test(t));
    if (told.length > 1) problems.push(`the transcription download is told by ${told.length} toasts: ${JSON.stringify(told)}`);
    if (toasts.some((t) => RAW_WORDS.test(t))) problems.push(`a toast reads ${JSON.stringify(toasts)}`);
    await page.context().close();
    return problems;
  });
}

const THIRD_WALK = [
  {
    what: 'with no reachable model host, each download says what is missing and what to do, once',
    async check() {
      return downloadsFailInTheirOwnWords(NO_MODEL_HOSTS, {
        name: 'offline',
        words: /could not reach the model server.*HF_ENDPOINT/s,
        bound: 0,
        triedAgain: null,
      });
    },
  },
  {
    what: `a model host that takes the connection and never answers ends each download in an error within ${STALL_BOUND_MS / 1000} s`,
    async check() {
      const silent = await startSilentHost();
      try {
        const hosts = { HF_ENDPOINT: silent.url, REGISTRY_URL: silent.url, MODEL_REGISTRY_URL: silent.url };
        return await downloadsFailInTheirOwnWords(hosts, {
          name: 'stalled',
          words: /stopped sending data.*HF_ENDPOINT/s,
          bound: STALL_BOUND_MS,
          triedAgain: silent.accepted,
        });
      } finally {
        await silent.stop();
      }
    },
  },
  {
    what: "Get Started's focus ring stands apart from the button's own colour",
    async check() {
      return onFreshCore(NO_MODEL_HOSTS, async (first) => {
        const page = await openPage(browser, first, '/');
        await page.setViewportSize(SMALL);
        const button = page.getByRole('button', { name: 'Get Started' });
        await button.waitFor({ timeout: WAIT_MS });
        await button.focus();
        await page.keyboard.press('Shift+Tab');
        await page.keyboard.press('Tab');
        const look = await button.evaluate((el) => {
          const style = getComputedStyle(el);
          return { focused: document.activeElement === el, shadow: style.boxShadow, fill: style.backgroundColor, page: getComputedStyle(document.body).backgroundColor };
        });
        await page.context().close();
        // The ring's inner band is the page's colour, so the ring never merges into the button.
        const colours = look.shadow.match(/rgba?\([^)]*\)|oklch\([^)]*\)|#[0-9a-f]+/gi) ?? [];
        return look.focused && colours.length >= 2 && colours[0] !== look.fill ? [] : [`focused Get Started: ${JSON.stringify(look)}`];
      });
    },
  },
  {
    what: 'the transcript fills its pane, with search, the player and Identify speakers with its answer still in reach',
    async check() {
      const page = await openPage(browser, core, '/404');
      const problems = [];
      const { save_folder: recordings } = await callOk(page, 'get_recording_preferences');
      const long = await callOk(page, 'api_save_transcript', {
        meetingTitle: 'Long review',
        transcripts: Array.from({ length: 40 }, (_, i) => line(i + 1, `Point ${i + 1} of the long review.`)),
        folderPath: join(recordings, 'weekly-review'),
        speakerNames: {},
      });
      await page.setViewportSize(SMALL);
      await page.goto(core.url(`/meeting-details?id=${long.meeting_id}`));
      await page.locator('.qv-segment').first().waitFor({ timeout: WAIT_MS });
      await settled(page);
      const shown = await page.evaluate(() => {
        const inside = (b) => b.height > 0 && b.top >= 0 && b.bottom <= window.innerHeight;
        return [...document.querySelectorAll('.qv-segment')].filter((el) => {
          const b = el.getBoundingClientRect();
          const hit = document.elementFromPoint(b.left + b.width / 2, b.top + Math.min(b.height / 2, 10));
          return inside(b) && hit && el.contains(hit);
        }).length;
      });
      if (shown < 4) problems.push(`${shown} whole transcript lines in view`);
      for (const [what, locator] of [
        ['Transcript search', page.getByPlaceholder('Search this transcript')],
        ['Play', page.getByRole('button', { name: 'Play recording' })],
        ['Download Whisper large-v3', page.getByRole('button', { name: 'Download Whisper large-v3' })],
      ]) {
        const why = await notTopmost(locator);
        if (why) problems.push(`${what} ${why}`);
      }
      // Identify speakers follows the lines; reached and pressed, it and its answer come into view
      // together, the lines above them.
      problems.push(...(await identifySpeakersAnswersInView(chromiumPage(page), { minLines: 3 })));
      await callOk(page, 'api_delete_meeting', { meetingId: long.meeting_id });
      await page.context().close();
      return problems;
    },
  },
  {
    what: 'a library search result opens its meeting with the matching line shown and marked',
    async check() {
      const page = await openPage(browser, core, '/');
      await page.setViewportSize(SMALL);
      await setSidebar(page, 'expanded');
      const problems = [];
      await page.getByRole('searchbox', { name: 'Search meeting library' }).fill('Thursday');
      const result = page.getByText(/^Match: .*Thursday/).first();
      await result.waitFor({ timeout: WAIT_MS });
      await result.click();
      await page.waitForURL(/meeting-details\?id=.*&match=Thursday/, { timeout: WAIT_MS });
      const mark = page.locator('.qv-segment mark.qv-search-match', { hasText: 'Thursday' }).first();
      const why = await notTopmost(mark, { scroll: true });
      if (why) problems.push(`the matching line's mark ${why}`);
      await page.context().close();
      return problems;
    },
  },
  {
    what: 'two meetings of one title are told apart in the sidebar by their time',
    async check() {
      const page = await openPage(browser, core, '/404');
      const ids = [];
      for (let i = 0; i < 2; i++) {
        const saved = await callOk(page, 'api_save_transcript', {
          meetingTitle: 'speech.mp3',
          transcripts: [line(1, `Imported once more, take ${i + 1}.`)],
          folderPath: null,
          speakerNames: {},
        });
        ids.push(saved.meeting_id);
        // Made a second apart, as two imports of one file are.
        if (i === 0) await page.waitForTimeout(1100);
      }
      await page.goto(core.url('/'));
      await page.setViewportSize(SMALL);
      await setSidebar(page, 'expanded');
      const rows = await Promise.all(
        ids.map(async (id) => {
          const row = page.locator(`[data-meeting-id="${id}"] button`).first();
          await row.waitFor({ timeout: WAIT_MS });
          return row.innerText();
        }),
      );
      for (const id of ids) await callOk(page, 'api_delete_meeting', { meetingId: id });
      await page.context().close();
      return rows[0] !== rows[1] && rows.every((r) => /speech\.mp3\s*\n.*\d/.test(r)) ? [] : [`the rows read ${JSON.stringify(rows)}`];
    },
  },
  {
    what: 'a relaunch keeps its address: a bookmark of the bare address opens in the theme chosen, a browser without a session is told how to get in, and a taken port is said',
    async check() {
      const problems = [];
      const home = freshHome();
      const port = await freeLoopbackPort();
      const keep = (at, p) => {
        mkdirSync(join(at, 'data', APP_DATA_FOLDER), { recursive: true });
        writeFileSync(join(at, 'data', APP_DATA_FOLDER, 'headless_port'), `${p}\n`);
      };
      keep(home, port);
      const env = { ...pulse.env, ...NO_MODEL_HOSTS };
      let core = await startCore({ home, env });
      const other = freshHome();
      let context = null;
      try {
        if (core.port !== port) problems.push(`the first launch listens on ${core.port}, not the kept ${port}`);
        await completeOnboarding(browser, core);
        // The browser signs in as a user does: with the address a launch printed.
        context = await browser.newContext({ viewport: SMALL });
        const page = await context.newPage();
        await page.goto(await core.freshAddress());
        await page.waitForFunction(HOME_BUTTON_SHOWN, null, { timeout: WAIT_MS });
        if (new URL(page.url()).search !== '') problems.push(`the address bar keeps ${page.url()}`);
        await page.evaluate(() => localStorage.setItem('qv-theme', 'dark'));
        await core.stop();

        core = await startCore({ home, env });
        if (core.port !== port) problems.push(`the relaunch listens on ${core.port}, not ${port}`);
        await page.goto(`http://127.0.0.1:${port}/`);
        try {
          await page.waitForFunction(HOME_BUTTON_SHOWN, null, { timeout: WAIT_MS });
        } catch {
          problems.push(`the bookmark after a relaunch shows ${JSON.stringify((await page.innerText('body')).slice(0, 200))}`);
        }
        if (!(await page.evaluate(() => document.documentElement.classList.contains('dark')))) problems.push('the relaunch came back light');

        const stranger = await browser.newPage({ viewport: SMALL });
        await stranger.goto(`http://127.0.0.1:${port}/`);
        const told = await stranger.innerText('body');
        if (!/Open Quorvantelix from the address it printed[\s\S]*\?token=/.test(told)) problems.push(`a browser without a session reads ${JSON.stringify(told)}`);
        await stranger.close();

        // Another instance whose last launch had the port: it takes a free one and says so.
        keep(other, port);
        const second = await startCore({ home: other, env });
        try {
          if (second.port === port) problems.push('a second instance shares the port');
          if (!second.line.includes(`(port ${port} is taken, so this launch listens on ${second.port}`)) problems.push(`the second instance printed ${second.line}`);
        } finally {
          await second.stop();
        }
      } finally {
        await context?.close();
        await core.stop();
        removeHome(home);
        removeHome(other);
      }
      return problems;
    },
  },
];

describe('the third walk at the window size', () => {
  for (const row of THIRD_WALK) {
    it(row.what, async () => {
      assert.deepEqual(await row.check(), []);
    });
  }
});
