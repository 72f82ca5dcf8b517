// Browser suite of the meeting review tools: the report editor (timestamps, untrusted Markdown,
// links, saving behind the leave guard), the transcript panel (search over every page, corrections,
// reassigning to a new speaker) and the people page, against the real core.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  callOk,
  completeOnboarding,
  completeOnboardingIn,
  freshHome,
  launchBrowser,
  openPage,
  removeHome,
  startAiProvider,
  startCore,
  storeMeetingReport,
} from './harness.mjs';
import {
  chromiumPage,
  fakeOpener,
  reportAtTop,
  timestampLinkSeeksAndPlays,
  transcriptLine as line,
  webLinkOpensOnceOutside,
} from './walk.mjs';
import { onboardingByKeys, recoveryByKeys, reviewByKeys, smallViewsByKeys } from './keyboard.mjs';

const WAIT_MS = 30000;

// The line whose shown text is exactly `text` (a search mark inside it included).
const lineRow = (page, text) =>
  page.locator('.qv-segment').filter({ has: page.locator('.qv-segment-text').filter({ hasText: new RegExp(`^${text}$`) }) });

// Brings a line's actions out and clicks one. They show while the pointer is over the line or the
// focus is inside it; a render landing in between (the search settling, the player moving on) can
// take the hover away but not the focus, so the line's first control takes the focus, as a keyboard
// user's would (a line with no control of its own is hovered).
async function clickLineAction(page, text, action) {
  const row = lineRow(page, text);
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    try {
      await row.scrollIntoViewIfNeeded({ timeout: 2000 });
      const first = row.locator('button:visible').first();
      if (await first.count()) await first.focus({ timeout: 2000 });
      else await row.hover({ timeout: 2000 });
      await row.getByRole('button', { name: action }).click({ timeout: 2000 });
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}

const REPORT = [
  '# Weekly review',
  '',
  'Raw <img src=x onerror=alert(1)> stays text. A [trap](javascript:alert(1)) and the [site](https://example.test/docs).',
  '',
  '| Topic | Time stamp |',
  '| --- | --- |',
  '| Budget | 12:05 |',
  '| Hiring | 2025:12 |',
].join('\n');

let home;
let core;
let browser;
let opened;
let recordings;
let provider;

async function seedMeeting(page, title, lines, folderPath = null, speakerNames = {}) {
  const saved = await callOk(page, 'api_save_transcript', { meetingTitle: title, transcripts: lines, folderPath, speakerNames });
  assert.ok(saved.meeting_id, JSON.stringify(saved));
  return saved.meeting_id;
}

const transcriptSearch = (page) => page.getByPlaceholder(/^Search (loaded transcript segments|this transcript)$/);

// Console lines that tell of a page-policy refusal.
function watchPolicy(page) {
  const violations = [];
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/i.test(m.text())) violations.push(m.text());
  });
  return violations;
}

before(async () => {
  home = freshHome();
  const opener = fakeOpener(home);
  opened = opener.opened;
  provider = await startAiProvider();
  core = await startCore({ home, env: { PATH: opener.path } });
  browser = await launchBrowser();
  await completeOnboarding(browser, core);
  const page = await openPage(browser, core, '/404');
  recordings = await callOk(page, 'get_default_recordings_folder_path');
  await page.context().close();
});

after(async () => {
  await provider?.stop();
  await browser?.close();
  await core?.stop();
  if (home) removeHome(home);
});

describe('meeting editing', () => {
  let reportMeeting;

  before(async () => {
    const page = await openPage(browser, core, '/404');
    const folder = join(recordings, 'weekly-review');
    mkdirSync(folder, { recursive: true });
    // 13 minutes of quiet audio, long enough for the 12:05 timestamp.
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'anullsrc=r=16000:cl=mono', '-t', '780', '-c:a', 'aac', join(folder, 'audio.mp4')]);
    reportMeeting = await seedMeeting(page, 'Weekly review', [line(1), line(2)], folder);
    await storeMeetingReport(page, provider, reportMeeting, { markdown: REPORT });
    await page.context().close();
  });

  it('shows untrusted report Markdown safely, seeks from timestamps and opens web links outside', async () => {
    let violations;
    const page = await openPage(browser, core, `/meeting-details?id=${reportMeeting}`, {
      beforeLoad: async (p) => {
        violations = watchPolicy(p);
        await p.addInitScript(() => {
          window.alert = () => ((window).__alerted = true);
        });
      },
    });
    const editor = page.locator('.qv-report [contenteditable="true"]');
    await editor.waitFor({ timeout: WAIT_MS });
    await page.getByText('<img src=x onerror=alert(1)> stays text.', { exact: false }).waitFor();
    assert.equal(await page.locator('.qv-report img').count(), 0);
    assert.equal(await page.locator('.qv-report a[href^="javascript:"]').count(), 0);
    assert.equal(await page.locator('.qv-report a', { hasText: 'trap' }).count(), 0);
    assert.equal(await page.locator('.qv-report a', { hasText: '2025:12' }).count(), 0);

    // The same steps as in the desktop window (window.test.mjs).
    const walk = chromiumPage(page);
    await reportAtTop(walk);
    await page.locator('audio').waitFor({ state: 'attached', timeout: WAIT_MS });
    await timestampLinkSeeksAndPlays(walk, { text: '12:05', seconds: 725 });

    // A speaker correction leaves the player where it is.
    await clickLineAction(page, 'Line 1', 'Reassign speaker for this passage');
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Me', exact: true }).click();
    await dialog.getByRole('button', { name: 'Reassign 1' }).click();
    await dialog.waitFor({ state: 'detached', timeout: WAIT_MS });
    await lineRow(page, 'Line 1').getByText('Me', { exact: true }).waitFor({ timeout: WAIT_MS });
    assert.ok(await page.evaluate(() => document.querySelector('audio').currentTime >= 725), 'the player went back to the start');

    await webLinkOpensOnceOutside(walk, { text: 'site', url: 'https://example.test/docs', opened });
    assert.equal(page.context().pages().length, 1);
    assert.equal(await page.evaluate(() => window.__alerted ?? false), false);
    assert.deepEqual(page.qvErrors ?? [], []);
    assert.deepEqual(violations, []);
    await page.context().close();
  });

  it('walks a meeting with its report, its picker, menu and dialogs, and People by keys, light and dark, at 200 % and 320 px, each passing the audit', async () => {
    const page = await openPage(browser, core, '/404');
    await callOk(page, 'speaker_set_name', { meetingId: reportMeeting, speaker: 'system:S1', displayName: 'Robin' });
    const walk = chromiumPage(page);
    walk.goto = (path) => page.goto(core.url(path));
    for (const theme of ['light', 'dark']) await reviewByKeys(walk, { meetingId: reportMeeting, person: 'Robin', theme });
    await smallViewsByKeys(walk, { meetingId: reportMeeting, restore: page.viewportSize() });
    assert.deepEqual(page.qvErrors ?? [], []);
    await page.context().close();
  });

  it("walks a crashed recording's recovery dialog, and the onboarding's first steps, by keys, the focus never on the page, each passing the audit", async () => {
    const page = await openPage(browser, core, '/404');
    const walk = chromiumPage(page);
    walk.goto = (path) => page.goto(core.url(path));
    await recoveryByKeys(walk, { recordings, title: 'Interrupted planning call' });
    // The onboarding shown again from its start, and completed again after.
    await callOk(page, 'save_onboarding_status_cmd', {
      status: { version: '1.0', completed: false, current_step: 1, model_status: { parakeet: 'not_downloaded', summary: 'not_downloaded' }, last_updated: new Date().toISOString() },
    });
    await walk.goto('/');
    await onboardingByKeys(walk);
    await completeOnboardingIn(page);
    assert.deepEqual(page.qvErrors ?? [], []);
    await page.context().close();
  });

  it('guards an unsaved edit, saves it, and stores Markdown without recording links', async () => {
    const page = await openPage(browser, core, `/meeting-details?id=${reportMeeting}`);
    const editor = page.locator('.qv-report [contenteditable="true"]');
    await editor.waitFor({ timeout: WAIT_MS });
    await page.getByText('Weekly review', { exact: true }).first().waitFor();
    await editor.locator('h1').click();
    await page.keyboard.press('End');
    await page.keyboard.type(' notes');
    await page.getByText('Unsaved', { exact: true }).waitFor();
    await page.getByText('Unsaved changes', { exact: true }).waitFor();

    const asked = page.waitForEvent('dialog', { timeout: WAIT_MS }).then((d) => {
      void d.dismiss();
      return d.message();
    });
    await page.getByRole('button', { name: 'People', exact: true }).first().click();
    assert.equal(await asked, 'You have unsaved summary changes. Leave and discard these changes?');
    assert.match(page.url(), /meeting-details/);

    await page.getByRole('button', { name: 'Save summary changes' }).click();
    await page.getByText('Changes saved successfully').waitFor({ timeout: WAIT_MS });
    await page.reload();
    await page.locator('.qv-report h1', { hasText: 'Weekly review notes' }).waitFor({ timeout: WAIT_MS });
    const stored = await callOk(page, 'api_get_summary', { meetingId: reportMeeting });
    const data = typeof stored.data === 'string' ? JSON.parse(stored.data) : stored.data;
    assert.match(data.markdown, /12:05/);
    assert.doesNotMatch(data.markdown, /#recording-time=/);
    assert.ok(Array.isArray(data.summary_json));
    await page.context().close();
  });

  it('lists a person named in two meetings, finds them without accents and renames them everywhere', async () => {
    let page = await openPage(browser, core, '/404');
    const one = await seedMeeting(page, 'First call', [line(1, { source: 'system:S1' })], null, {});
    const two = await seedMeeting(page, 'Second call', [line(1, { source: 'system:S1' })], null, {});
    for (const meetingId of [one, two]) await callOk(page, 'speaker_set_name', { meetingId, speaker: 'system:S1', displayName: 'Dana' });
    await page.context().close();

    page = await openPage(browser, core, '/people');
    const card = page.getByRole('gridcell', { name: /^Dana / });
    await card.waitFor({ timeout: WAIT_MS });
    await card.getByText(/^2 meetings · spoke /).waitFor();
    await page.getByPlaceholder('Search a name or a meeting').fill('dána');
    await card.waitFor();
    await page.getByPlaceholder('Search a name or a meeting').fill('');
    assert.equal(await card.getByRole('button', { name: 'Forget voice' }).count(), 0);
    await card.getByRole('button', { name: 'Rename' }).click();
    await page.getByRole('textbox', { name: 'New name for Dana' }).fill('Dora');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('gridcell', { name: /^Dora / }).waitFor({ timeout: WAIT_MS });
    for (const meetingId of [one, two]) {
      const names = await callOk(page, 'speaker_list_names', { meetingId });
      assert.deepEqual(names.map((n) => n.display_name), ['Dora']);
    }
    await page.context().close();
  });

  it('searches the whole meeting, corrects lines and moves a line to a new named speaker', async () => {
    let page = await openPage(browser, core, '/404');
    const lines = Array.from({ length: 250 }, (_, i) =>
      line(i + 1, { source: i === 0 ? 'system:S4' : i === 1 ? 'recording:S2' : 'system:S1' }),
    );
    const id = await seedMeeting(page, 'Long meeting', lines);
    await page.context().close();

    page = await openPage(browser, core, `/meeting-details?id=${id}`);
    await page.getByText('Loading the rest of the meeting to search it… (100 lines so far)').waitFor({ timeout: WAIT_MS });
    await transcriptSearch(page).fill('line 249');
    await page.getByText('Line 249', { exact: true }).waitFor({ timeout: WAIT_MS });
    await page.getByRole('button', { name: 'Clear transcript search' }).click();

    // A correction down the list leaves the list where it was.
    const view = page.locator('.qv-transcript-view');
    await view.evaluate((el) => (el.scrollTop = 3000));
    await clickLineAction(page, 'Line 60', 'Edit this line');
    const text = page.getByRole('textbox', { name: 'Transcript text' });
    const scrolled = await view.evaluate((el) => el.scrollTop);
    assert.ok(scrolled > 2000, `the list was scrolled down (${scrolled})`);
    await text.fill('Line sixty');
    await text.press('Control+Enter');
    await lineRow(page, 'Line sixty').waitFor({ timeout: WAIT_MS });
    assert.equal(await view.evaluate((el) => el.scrollTop), scrolled);

    // The search marks what it found, and stays through a correction.
    await transcriptSearch(page).fill('line 5');
    assert.equal(await lineRow(page, 'Line 5').locator('mark').textContent(), 'Line 5');
    await clickLineAction(page, 'Line 5', 'Edit this line');
    await text.fill('Line five');
    await text.press('Control+Enter');
    await lineRow(page, 'Line 5').waitFor({ state: 'detached', timeout: WAIT_MS });
    assert.equal(await transcriptSearch(page).inputValue(), 'line 5');
    await lineRow(page, 'Line 50').waitFor();
    await transcriptSearch(page).fill('line five');
    await lineRow(page, 'Line five').waitFor({ timeout: WAIT_MS });

    await transcriptSearch(page).fill('line 7');
    await clickLineAction(page, 'Line 7', 'Remove this line from the transcript');
    await page.getByText('249 segments', { exact: false }).first().waitFor({ timeout: WAIT_MS });

    await transcriptSearch(page).fill('line 3');
    // The removal reloads every loaded line; the run around line 3 has all its lines, and the dialog
    // opens on it.
    await page.getByText(/^Loading the rest of the meeting/).waitFor({ state: 'detached', timeout: WAIT_MS });
    await clickLineAction(page, 'Line 3', 'Reassign speaker for this passage');
    const dialog = page.getByRole('dialog');
    await dialog.getByText('+ New speaker').click();
    assert.equal(await dialog.getByRole('textbox', { name: 'Name for the new speaker' }).getAttribute('placeholder'), 'Speaker 5');
    await dialog.getByRole('textbox', { name: 'Name for the new speaker' }).fill('Dana');
    await dialog.getByRole('button', { name: 'Reassign 1' }).click();
    await dialog.waitFor({ state: 'detached', timeout: WAIT_MS });
    await page.getByText('Dana', { exact: true }).first().waitFor({ timeout: WAIT_MS });

    await page.reload();
    await transcriptSearch(page).fill('line five');
    await lineRow(page, 'Line five').waitFor({ timeout: WAIT_MS });
    await page.context().close();
  });

});
