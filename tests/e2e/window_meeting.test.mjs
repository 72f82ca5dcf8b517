// A recording and its meeting page in the desktop window, as a user walks them: the program's own
// GTK + WebKitGTK window on a private X server at its default size, driven over WebDriver
// (window_driver.mjs), one program for the whole suite. A Meeting recording from the dock with
// speech from the private sound daemon (the synthetic Parakeet model hears it), paused, resumed and
// stopped; then the saved meeting's page: the stored lines with the recogniser's words, playback and
// a seek, a corrected line, a line given to a new speaker, a summary by the built-in AI (the real
// local LLM server on the generated tiny model) and a timestamp link that stays in the page; the
// meeting page walked by keys alone too; and below a long transcript, Identify speakers and its
// answer brought into view once pressed. The steps are the ones the Chromium suites walk (walk.mjs,
// meeting_keys.mjs).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { WINDOW_DEFAULT_SIZE, answerDeviceListIfMissing, callOk, completeOnboardingIn, freshHome, removeHome } from './harness.mjs';
import { STAND_IN_SENTENCE, installParakeetModel } from './parakeet_models.mjs';
import { startPulse } from './pulse.mjs';
import {
  builtinSummary,
  editLine,
  identifySpeakersAnswersInView,
  meetingShowsStoredLines,
  pauseAndResume,
  reassignToNewSpeaker,
  recordingLoads,
  recordingPlaysSeeksAndResumes,
  seedMeetingWithAudio,
  speakUntilShown,
  startRecordingFromDock,
  stopAndSave,
  timestampLinkSeeksAndPlays,
  transcriptLine,
  useTinyBuiltinModel,
} from './walk.mjs';
import {
  copyTranscriptByKeys,
  editLineByKeys,
  generateSummaryByKeys,
  playAndSeekByKeys,
  reassignByKeys,
} from './meeting_keys.mjs';
import { onboardingByKeys, recordingPathByKeys, recoveryByKeys, reviewByKeys, smallViewsByKeys } from './keyboard.mjs';
import { printLogsOfFailures, startWindow } from './window_driver.mjs';

const BUILTIN_MODEL = 'qwen3.5:2b';
// Long enough for the player's 15 s step forward and a resume after it.
const RECORDED_SECONDS = 25;

let home;
let pulse;
let win;
let page;
let meetingId;
let lines;

printLogsOfFailures(() => win);

before(async () => {
  home = freshHome();
  installParakeetModel(home);
  pulse = await startPulse();
  win = await startWindow({ home, env: pulse.env });
  page = win.page;
  try {
    await completeOnboardingIn(page, { untilHome: true });
    await useTinyBuiltinModel(page, BUILTIN_MODEL);
    await page.goto('/');
    await page.waitForFunction(() => document.querySelector('button[aria-label="Start recording"]'), null, {
      timeout: 60000,
      what: "the home page's recording dock",
    });
  } catch (error) {
    throw new Error(`${error.message}\nthe program's log:\n${win.log().slice(-20000)}`);
  }
});

after(async () => {
  await win?.stop();
  await pulse?.stop();
  if (home) removeHome(home);
});

// The words of a stand-in line: the sentence, or its first words for a shorter utterance.
function heardWords(text) {
  const words = text.trim().split(/\s+/);
  const sentence = STAND_IN_SENTENCE.split(/\s+/);
  return words.length > 0 && words.every((w, i) => w === sentence[i]);
}

// The length in seconds of the meeting's recorded audio file, as ffprobe reads it.
function recordedLength(folder) {
  const file = readdirSync(folder).find((f) => /^audio\.\w+$/.test(f));
  assert.ok(file, `no audio file in ${folder}: ${readdirSync(folder)}`);
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', join(folder, file)]);
  return Number(String(out).trim());
}

describe('a recording and its meeting page in the desktop window', () => {
  it('records a meeting with speech from the dock, pauses, resumes and stops into the saved meeting', async () => {
    await answerDeviceListIfMissing(null, page);
    await startRecordingFromDock(page);
    await speakUntilShown(page, pulse, 'Hello everyone, thank you for joining the planning call today.', 1);
    await pauseAndResume(page);
    await speakUntilShown(page, pulse, 'Let us review the budget and the schedule for next quarter.', 2);
    const deadline = Date.now() + 90000;
    while ((await callOk(page, 'get_recording_state')).active_duration < RECORDED_SECONDS) {
      assert.ok(Date.now() < deadline, `the recording never reached ${RECORDED_SECONDS} s`);
      await page.waitForTimeout(250);
    }
    meetingId = await stopAndSave(page);
  });

  it("shows the stored lines with the recogniser's words, and plays, seeks and resumes the recording", async () => {
    assert.ok(meetingId, 'a saved meeting');
    lines = await meetingShowsStoredLines(page, meetingId);
    assert.ok(lines.length >= 2, `two spoken sentences, ${lines.length} line(s)`);
    const strange = lines.map((l) => l.text).filter((t) => !heardWords(t));
    assert.deepEqual(strange, [], `lines not heard from "${STAND_IN_SENTENCE}"`);
    const meeting = await callOk(page, 'api_get_meeting_metadata', { meetingId });
    const seconds = recordedLength(meeting.folder_path);
    assert.ok(seconds >= RECORDED_SECONDS - 1, `${seconds} s recorded`);
    await recordingLoads(page, { seconds });
    await recordingPlaysSeeksAndResumes(page);
  });

  it('corrects the words of a line and gives another line to a new speaker', async () => {
    assert.ok(lines?.length >= 2, 'the meeting page with its lines');
    await editLine(page, meetingId, lines[0].id, 'Hello everyone, thanks for coming.');
    await reassignToNewSpeaker(page, meetingId, lines[1].id, 'Dana');
  });

  it('walks the meeting page by keys alone: play, seek, edit a line, reassign it and copy', async () => {
    assert.ok(lines?.length >= 2, 'the meeting page with its lines');
    // Away and back inside the running page: a fresh player, the focus at the page's start.
    await page.navigate('/');
    await page.navigate(`/meeting-details?id=${meetingId}`);
    await meetingShowsStoredLines(page, meetingId);
    await playAndSeekByKeys(page);
    await editLineByKeys(page, meetingId, { id: lines[1].id, index: 1, text: 'Typed by keys alone.' });
    await reassignByKeys(page, meetingId, { id: lines[1].id, name: 'Robin' });
    await copyTranscriptByKeys(page);
  });

  // The same walk as in Chromium (recording.test.mjs), in the window at its default size.
  it('walks the recording path by keys alone, the focus resting on the control needed next, every page passing the audit', async () => {
    assert.deepEqual(await page.size(), WINDOW_DEFAULT_SIZE);
    await page.goto('/');
    const { id } = await recordingPathByKeys(page, {
      speak: () => speakUntilShown(page, pulse, 'Let us review the budget and the schedule for next quarter.', 1),
    });
    assert.equal((await callOk(page, 'api_get_meetings')).filter((m) => m.id === id).length, 1);
    // Back to the first meeting, which the cases below summarise.
    await page.navigate(`/meeting-details?id=${meetingId}`);
    await page.waitForFunction(() => document.querySelector('button[aria-label^="Generate AI Summary"]'), null, {
      timeout: 60000,
      what: "the first meeting's page",
    });
  });

  it('summarises the meeting with the built-in AI, started by keys', async () => {
    assert.ok(meetingId, 'a saved meeting');
    await builtinSummary(page, meetingId, BUILTIN_MODEL, { start: generateSummaryByKeys });
  });

  it('seeks and plays from a timestamp link of the report, in the one page', async () => {
    assert.ok(meetingId, 'a saved meeting');
    await callOk(page, 'api_save_meeting_summary', {
      meetingId,
      summary: { markdown: '# Planning call\n\n| Topic | Time stamp |\n| --- | --- |\n| Budget | 0:05 |\n' },
    });
    // Away and back inside the running page, as its own links go, so the report is read again.
    await page.navigate('/');
    await page.navigate(`/meeting-details?id=${meetingId}`);
    await page.waitForFunction(() => [...document.querySelectorAll('.qv-report a')].some((a) => a.innerText.includes('0:05')), null, {
      timeout: 30000,
      what: 'the stored report with its timestamp link',
    });
    await timestampLinkSeeksAndPlays(page, { text: '0:05', seconds: 5 });
    assert.equal(await page.pageCount(), 1);
  });

  // The walks of the Chromium suite (meeting_editing.test.mjs) on the summarised meeting, in the window.
  it('walks the meeting with its report, its picker, menu and dialogs, and People by keys, light and dark, at 200 % and 320 px, each passing the audit', async () => {
    assert.ok(meetingId, 'a saved meeting');
    for (const theme of ['light', 'dark']) await reviewByKeys(page, { meetingId, person: 'Dana', theme });
    // The window never zooms its page: the small views are the window's own sizes.
    await smallViewsByKeys(page, { meetingId, restore: WINDOW_DEFAULT_SIZE });
    await page.evaluate(() => localStorage.removeItem('qv-theme'));
  });

  // The walks of the Chromium suite (meeting_editing.test.mjs), in the window.
  it("walks a crashed recording's recovery dialog, and the onboarding's first steps, by keys, the focus never on the page, each passing the audit", async () => {
    const recordings = await callOk(page, 'get_default_recordings_folder_path');
    await recoveryByKeys(page, { recordings, title: 'Interrupted planning call' });
    // The onboarding shown again from its start, and completed again after.
    await callOk(page, 'save_onboarding_status_cmd', {
      status: { version: '1.0', completed: false, current_step: 1, model_status: { parakeet: 'downloaded', summary: 'not_downloaded' }, last_updated: new Date().toISOString() },
    });
    await page.goto('/');
    await onboardingByKeys(page);
    await completeOnboardingIn(page, { untilHome: true });
  });

  // Below a transcript that fills its pane, Identify speakers starts out of view: reached and pressed,
  // it comes into view with its answer (here: the voice models cannot be fetched), the lines above.
  it('brings Identify speakers and its answer into view below a long transcript, at the window size', async () => {
    assert.deepEqual(await page.size(), WINDOW_DEFAULT_SIZE);
    const { save_folder: recordings } = await callOk(page, 'get_recording_preferences');
    const id = await seedMeetingWithAudio(page, recordings, {
      title: 'Long review',
      folder: 'long-review',
      seconds: 10,
      lines: Array.from({ length: 40 }, (_, i) => transcriptLine(i + 1, { text: `Point ${i + 1} of the long review.` })),
    });
    await page.navigate(`/meeting-details?id=${id}`);
    await page.waitForFunction(() => document.querySelectorAll('.qv-segment').length > 0, null, {
      timeout: 60000,
      what: 'the long meeting\'s lines',
    });
    assert.deepEqual(await identifySpeakersAnswersInView(page, { minLines: 3 }), []);
  });
});
