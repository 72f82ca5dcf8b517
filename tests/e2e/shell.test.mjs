// The web UI shell against the real headless core: the sidebar's meeting library, the about panel,
// the microphone notices and the recording-state poll.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  completeOnboarding,
  emitHeard,
  freshHome,
  invokeFromPage,
  launchBrowser,
  openPage,
  removeHome,
  startCore,
  withBridge,
} from './harness.mjs';
import { audit, focusRests, key, tabTo } from './keyboard.mjs';
import { chromiumPage } from './walk.mjs';

let core;
let browser;
const home = freshHome();

before(async () => {
  core = await startCore({ home });
  browser = await launchBrowser();
  await completeOnboarding(browser, core);
});

after(async () => {
  await browser?.close();
  await core?.stop();
  removeHome(home);
});

function saveTranscript(page, title, text) {
  return invokeFromPage(page, 'api_save_transcript', {
    meetingTitle: title,
    transcripts: [
      {
        id: `line-${title}`,
        text,
        timestamp: new Date().toISOString(),
        audio_start_time: 0,
        audio_end_time: 1,
        duration: 1,
        source: 'mic',
      },
    ],
    folderPath: null,
    speakerNames: {},
  });
}

// Emits `event` from the page until `seen()` holds: the page's providers subscribe right after its
// event stream opens, and an emit before that is not delivered to them.
async function emitUntil(page, event, payload, seen, limitMs = 15000) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    await withBridge(page, (bridge, [e, p]) => bridge.emit(e, p), [event, payload]);
    for (let i = 0; i < 10; i++) {
      if (await seen()) return;
      await page.waitForTimeout(100);
    }
  }
  assert.fail(`the page never reacted to ${event}`);
}

const rows = (page) => page.getByRole('grid', { name: 'Conversations' }).getByRole('row');

async function rowTitles(page) {
  const texts = await rows(page).evaluateAll((items) =>
    items.map((item) => item.querySelector('button span span')?.textContent ?? ''),
  );
  return texts;
}

async function waitForTitles(page, expected) {
  const deadline = Date.now() + 15000;
  let seen;
  while (Date.now() < deadline) {
    seen = await rowTitles(page);
    if (JSON.stringify(seen) === JSON.stringify(expected)) return;
    await page.waitForTimeout(100);
  }
  assert.deepEqual(seen, expected);
}

describe('meeting library in the sidebar', () => {
  it('lists saved meetings newest first, searches per keystroke and restores the list', async () => {
    let page = await openPage(browser, core, '/404');
    assert.equal((await saveTranscript(page, 'Alpha', 'We agreed on the budget for Q3.')).ok, true);
    assert.equal((await saveTranscript(page, 'Beta', 'The budget review moves to Friday.')).ok, true);
    await page.context().close();

    page = await openPage(browser, core, '/');
    const searches = [];
    page.on('request', (r) => r.url().includes('/ipc/api_search_transcripts') && searches.push(r.postDataJSON()));
    await waitForTitles(page, ['Beta', 'Alpha']);
    const box = page.getByRole('searchbox', { name: 'Search meeting library' });
    await box.pressSequentially('budg');
    await page.getByText('Match: We agreed on the budget for Q3.').waitFor();
    await page.getByText('Match: The budget review moves to Friday.').waitFor();
    assert.deepEqual(searches, [{ query: 'b' }, { query: 'bu' }, { query: 'bud' }, { query: 'budg' }]);
    await page.getByRole('button', { name: 'Clear meeting search' }).click();
    await waitForTitles(page, ['Beta', 'Alpha']);
    assert.equal(await page.getByText(/^Match: /).count(), 0);
    await page.context().close();
  });

  it('renames with a trimmed title and refuses a blank one', async () => {
    const page = await openPage(browser, core, '/');
    await waitForTitles(page, ['Beta', 'Alpha']);
    const beta = rows(page).first();
    await beta.hover();
    await beta.getByRole('button', { name: 'Edit meeting title' }).click();
    const input = page.getByPlaceholder('Enter meeting title');
    await input.fill('   ');
    await input.press('Enter');
    await page.getByText('Meeting title cannot be empty').waitFor();
    await input.fill('  Gamma ');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Meeting title updated successfully').waitFor();
    await waitForTitles(page, ['Gamma', 'Alpha']);
    await page.reload();
    await waitForTitles(page, ['Gamma', 'Alpha']);
    await page.context().close();
  });

  it('deletes after "Confirm Delete" and keeps it deleted after a reload', async () => {
    const page = await openPage(browser, core, '/');
    await waitForTitles(page, ['Gamma', 'Alpha']);
    const alpha = rows(page).nth(1);
    await alpha.hover();
    await alpha.getByRole('button', { name: 'Delete meeting' }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.getByText('Confirm Delete').waitFor();
    await dialog
      .getByText(
        'Delete this meeting from the local meeting library? Its database transcript and summary will be deleted and cannot be restored here. Recording files, recovery copies and CRM publications are not removed. Manage those copies separately.',
      )
      .waitFor();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await page.getByText('Meeting removed from the local library').waitFor();
    await waitForTitles(page, ['Gamma']);

    // The core agrees after a reload.
    await page.reload();
    await waitForTitles(page, ['Gamma']);
    await page.context().close();
  });

  it('takes the focus into the rename and delete dialogs, gives it back to their buttons on Escape, and passes the audit', async () => {
    let page = await openPage(browser, core, '/404');
    assert.equal((await saveTranscript(page, 'Delta', 'The audit runs on every dialog.')).ok, true);
    await page.context().close();
    page = await openPage(browser, core, '/');
    const delta = rows(page).filter({ hasText: 'Delta' });
    await delta.waitFor();
    const walk = chromiumPage(page);
    for (const { opener, dialog } of [
      { opener: 'Edit meeting title', dialog: 'Edit Meeting Title' },
      { opener: 'Delete meeting', dialog: 'Confirm Delete' },
    ]) {
      // The row's actions show while the row holds the focus: the right arrow goes on to them from
      // its title (the list is one Tab stop).
      await delta.getByRole('button', { name: /Delta/ }).focus();
      await tabTo(walk, { name: opener }, { max: 2, press: 'ArrowRight' });
      await key(walk, 'Enter');
      await page.locator('[role="dialog"], [role="alertdialog"]').getByText(dialog).waitFor();
      await page.waitForFunction(() => document.activeElement?.closest('[role="dialog"], [role="alertdialog"]'));
      await audit(walk, `the ${dialog} dialog`);
      await key(walk, 'Escape');
      await focusRests(walk, { name: opener }, `after the ${dialog} dialog closed`);
    }
    assert.equal(await delta.count(), 1, 'Escape deleted nothing');
    await page.context().close();
  });
});

describe('about panel', () => {
  it('shows the name, the running version and the tagline', async () => {
    const page = await openPage(browser, core, '/');
    await page.getByRole('button', { name: 'About Quorvantelix' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', { name: /^Quorvantelix v2/ }).waitFor();
    await dialog.getByText('v2.0.0', { exact: true }).waitFor();
    await dialog.getByText('Real-time notes and summaries that never leave your machine.').waitFor();
    assert.equal(await dialog.getByRole('img', { name: 'Quorvantelix Logo' }).evaluate((img) => img.naturalWidth), 128);
    await dialog.getByRole('button', { name: 'Update information' }).click();
    await page.getByText('Updates are managed manually.', { exact: false }).waitFor();
    assert.deepEqual(page.qvErrors ?? [], []);
    await page.context().close();
  });
});

describe('recording state on the page', () => {
  it('shows the microphone switch notice from the core event', async () => {
    const page = await openPage(browser, core, '/');
    const notice = page.getByText('Microphone switched to USB Mic for this meeting.').first();
    await emitUntil(page, 'mic-device-switched', { device_name: 'USB Mic' }, () => notice.isVisible());
    await page.context().close();
  });

  it('polls the recording state while a recording runs, until its own stop', async () => {
    // The queries are counted by the page as it sends them (its own document's only, so no late
    // query of a page before it is taken for a poll).
    const page = await openPage(browser, core, '/404', {
      beforeLoad: (p) =>
        p.addInitScript(() => {
          const send = window.fetch.bind(window);
          window.__recordingStateQueries = 0;
          window.fetch = (input, init) => {
            const url = String(input instanceof Request ? input.url : input);
            if (url.includes('/ipc/get_recording_state')) window.__recordingStateQueries++;
            return send(input, init);
          };
        }),
    });
    await page.goto(core.url('/'));
    await page.getByRole('button', { name: 'About Quorvantelix' }).waitFor();
    const polls = () => page.evaluate(() => window.__recordingStateQueries);
    // The mount queries start no poll. That something does not happen has no event: the page is
    // watched for a spell longer than the poll's interval, after its late-mounting parts sent theirs.
    await page.waitForTimeout(300);
    const atRest = await polls();
    await page.waitForTimeout(1200);
    assert.equal(await polls(), atRest, 'the page polled the recording state with no recording');
    const waitForPolls = async (n) => {
      const deadline = Date.now() + 15000;
      while ((await polls()) < n && Date.now() < deadline) await page.waitForTimeout(50);
      const seen = await polls();
      assert.ok(seen >= n, `expected at least ${n} polls, saw ${seen}`);
    };
    await emitUntil(page, 'recording-started', { recording_session_id: 'e2e-session' }, async () => (await polls()) > atRest);
    await waitForPolls(atRest + 3);
    // Another session's stop leaves the poll running.
    await withBridge(page, (bridge) => bridge.emit('recording-stopped', { recording_session_id: 'other-session' }));
    await waitForPolls((await polls()) + 2);
    // Once the page has heard its own stop, its providers have stopped their poll (a poll already on
    // its way is counted); then it is watched for a spell longer than the poll's interval.
    await emitHeard(page, 'recording-stopped', { recording_session_id: 'e2e-session' });
    const stopped = await polls();
    await page.waitForTimeout(1500);
    // A poll begun just before the stop may be sent after it; a poll that runs on makes two or more
    // in this spell.
    const after = (await polls()) - stopped;
    assert.ok(after <= 1, `the page polled on after its own stop (${after} polls)`);
    await page.context().close();
  });
});
