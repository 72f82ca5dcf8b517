// The preferences the user sets in the General and Recordings tabs and in the home page's dialogs,
// against the real headless core and a private PulseAudio daemon with a "Headphones" output.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  callOk,
  completeOnboarding,
  freshHome,
  launchBrowser,
  openPage,
  removeHome,
  startCore,
  startFromDock,
} from './harness.mjs';
import { installParakeetModel } from './parakeet_models.mjs';
import { startPulse } from './pulse.mjs';

const WAIT_MS = 60000;

async function waitFor(page, predicate, what, limitMs = WAIT_MS, stepMs = 100) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await page.waitForTimeout(stepMs);
  }
}

const optionTexts = (select) => select.locator('option').allInnerTexts();
const MODEL_MISSING = /^No translation model is on disk yet, so recordings are transcribed without translation\./;
const NO_VIRTUAL_DEVICE = /^The output device 'BlackHole 2ch' for your translated voice is not connected/;
const NO_EXPLICIT_DEVICES = 'Select explicit outgoing and listening devices for original audio; system defaults are not used.';
const settingsOf = (page) => callOk(page, 'get_translation_settings');
const setTranslation = async (page, change) =>
  callOk(page, 'set_translation_settings', { settings: { ...(await settingsOf(page)), ...change } });
let stops = 0;
const stopRecording = (page, home) => callOk(page, 'stop_recording', { args: { save_path: join(home, 'stops', `${++stops}.wav`) } });

// A switch shows the stored value, so it turns only once its save has landed.
async function turn(page, toggle, on) {
  if ((await toggle.isChecked({ timeout: WAIT_MS })) === on) return;
  await toggle.click();
  await waitFor(page, async () => (await toggle.isChecked()) === on, 'the switch to follow its save');
}

// The stops of this suite go through the core, so their meetings are left to the recovery, whose
// dialog opens by itself once a tab's session, at any moment of a later load, and would close an open
// popover under the case's next click. The tab is told it has shown that dialog already.
const holdRecoveryDialog = (page) => page.evaluate(() => sessionStorage.setItem('recovery_dialog_shown', 'true'));

// The header's translation popover, opened until its switch is there (a dialog in the way is closed).
async function openTranslationPanel(page) {
  const panel = page.getByRole('region', { name: 'Live translation settings' });
  for (let attempt = 0; ; attempt++) {
    try {
      if (await page.getByRole('dialog').count()) await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'Meeting translation controls / Traduction de la réunion' }).click({ timeout: 5000 });
      await panel.getByRole('switch', { name: 'Translations enabled' }).waitFor({ timeout: 5000 });
      return panel;
    } catch (e) {
      if (attempt >= 5) throw e;
      await page.keyboard.press('Escape');
    }
  }
}

// A start the core refuses: the dock's button, then the error panel.
async function startRefused(page) {
  await page.getByRole('radio', { name: 'Meeting' }).first().click({ timeout: WAIT_MS });
  await page.getByRole('button', { name: 'Start recording', exact: true }).click();
}

describe('preferences', () => {
  let pulse;
  let core;
  let browser;
  let page;
  const home = freshHome();

  before(async () => {
    pulse = await startPulse();
    pulse.pactl('load-module', 'module-null-sink', 'sink_name=qv_headphones', "sink_properties=device.description='Headphones'");
    installParakeetModel(home);
    core = await startCore({ home, env: pulse.env });
    browser = await launchBrowser();
    await completeOnboarding(browser, core);
    page = await openPage(browser, core, '/404');
  });

  after(async () => {
    await browser?.close();
    await core?.stop();
    await pulse?.stop();
    removeHome(home);
  });

  it('General: installs the virtual device, keeps quick spoken changes together, stores notifications off', async () => {
    await page.goto(`${core.origin}/settings?tab=general`);
    const live = page.getByRole('region', { name: 'Live Translation' });
    await turn(page, live.getByRole('switch', { name: 'Live Translation' }), true);
    // What this home lacks is said where translation is turned on: no translation model, and then no
    // virtual device for the spoken voice until it is installed.
    const missing = live.getByRole('status', { name: 'What live translation is missing' });
    await missing.getByText(MODEL_MISSING).waitFor({ timeout: WAIT_MS });
    const spoken = page.getByRole('region', { name: 'Spoken translation' });
    await turn(page, spoken.getByRole('switch', { name: 'Spoken translation' }), true);
    await spoken.getByText('BlackHole: not found', { exact: true }).waitFor({ timeout: WAIT_MS });
    await missing.getByText(NO_VIRTUAL_DEVICE).waitFor({ timeout: WAIT_MS });
    await spoken.getByRole('button', { name: 'Install BlackHole' }).click();
    await spoken.getByText('BlackHole: installed ✓', { exact: true }).waitFor({ timeout: WAIT_MS });
    await waitFor(page, async () => (await missing.getByText(NO_VIRTUAL_DEVICE).count()) === 0, 'the device note gone');
    const device = spoken.getByRole('combobox', { name: 'Output device' });
    await waitFor(page, async () => {
      const names = await optionTexts(device);
      return names.includes('BlackHole 2ch') && names.includes('Headphones');
    }, 'BlackHole 2ch and Headphones among the output devices');

    // Spoken output off, then on together with a second change made while that save is still on its
    // way, then a voice.
    await turn(page, spoken.getByRole('switch', { name: 'Spoken translation' }), false);
    await waitFor(page, async () => !(await callOk(page, 'get_translation_settings')).spoken_enabled, 'spoken off');
    // The first save is held at the route until the second change has been made.
    let release = null;
    await page.route('**/ipc/set_translation_settings', async (route) => {
      if (release) return route.continue();
      await new Promise((resolve) => (release = resolve));
      return route.continue();
    });
    // A switch shows its stored value, so it stays as it was until the held save lands.
    await spoken.getByRole('switch', { name: 'Spoken translation' }).click();
    await waitFor(page, async () => release !== null, 'the spoken switch\'s save at the route');
    await page.getByRole('switch', { name: 'Speaker identification' }).click();
    release();
    await spoken.getByRole('combobox', { name: 'Voice' }).selectOption({ label: 'Bella (female, US)' }, { timeout: WAIT_MS });
    await page.unroute('**/ipc/set_translation_settings');
    await waitFor(page, async () => {
      const s = await callOk(page, 'get_translation_settings');
      return s.spoken_enabled && s.tts_voice === 'af_bella' && s.speaker_id_v2_enabled === false;
    }, 'spoken on, the chosen voice and speaker identification off, all kept');

    const notifications = page.getByRole('switch', { name: 'Meeting notifications' });
    await turn(page, notifications, true);
    await waitFor(page, async () => (await callOk(page, 'get_notification_settings')).notification_preferences.show_recording_started, 'on');
    await turn(page, notifications, false);
    await waitFor(page, async () => {
      const p = (await callOk(page, 'get_notification_settings')).notification_preferences;
      return p.show_recording_started === false && p.show_recording_stopped === false;
    }, 'both recording notifications stored off');

    await page.getByRole('radio', { name: 'Dark' }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('qv-theme')), 'dark');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
    assert.deepEqual(page.qvErrors ?? [], []);
  });

  it('Recordings: defaults, the capture methods, and an unplugged source reset after a reload', async () => {
    pulse.pactl('load-module', 'module-null-sink', 'sink_name=qv_desk', "sink_properties=device.description='Desk'");
    const moduleId = pulse
      .pactl('load-module', 'module-remap-source', 'master=qv_desk.monitor', 'source_name=qv_desk_mic', "source_properties=device.description='Desk\\ Mic'")
      .trim();
    await page.goto(`${core.origin}/settings?tab=recording`);
    const mic = page.getByRole('combobox', { name: 'Select Microphone' });
    await mic.waitFor({ timeout: WAIT_MS });
    assert.equal(await mic.locator('option:checked').innerText(), 'Default Microphone');
    assert.equal(await page.getByRole('combobox', { name: 'Select System Audio' }).locator('option:checked').innerText(), 'Default System Audio');
    // One capture method runs here, PulseAudio, under the stored id: there is nothing to choose.
    assert.deepEqual((await callOk(page, 'get_audio_backend_info')).map((b) => [b.id, b.name]), [['coreaudio', 'PulseAudio']]);

    await waitFor(page, async () => (await optionTexts(mic)).includes('Desk Mic'), 'Desk Mic listed');
    assert.equal(await page.getByRole('radio', { name: /^(Core Audio|ScreenCaptureKit|PulseAudio)/ }).count(), 0);
    assert.equal(await page.getByText('System Audio Backend').count(), 0);
    await mic.selectOption({ label: 'Desk Mic' });
    await waitFor(page, async () => (await callOk(page, 'get_recording_preferences')).preferred_mic_device === 'Desk Mic (input)', 'Desk Mic stored');

    pulse.pactl('unload-module', moduleId);
    await page.reload();
    await waitFor(page, async () => (await callOk(page, 'get_recording_preferences')).preferred_mic_device === null, 'the unplugged mic reset');
    assert.equal(await mic.locator('option:checked').innerText(), 'Default Microphone');
  });

  it('translation off from the header, then from Settings after a Listen session: each next Meeting records', async () => {
    // The header: off with the system default output as listening device turns the original voices
    // off too, and says why.
    await setTranslation(page, { enabled: true, spoken_enabled: false, inbound_output_device: '' });
    await holdRecoveryDialog(page);
    await page.goto(`${core.origin}/`);
    await openTranslationPanel(page);
    const panel = page.getByRole('region', { name: 'Live translation settings' });
    await panel.getByRole('status', { name: 'What live translation is missing' }).getByText(MODEL_MISSING).waitFor({ timeout: WAIT_MS });
    // Said again at the start, and the meeting records all the same.
    await page.keyboard.press('Escape');
    await startFromDock(page);
    await page.locator('[data-sonner-toast]').getByText(MODEL_MISSING).waitFor({ timeout: WAIT_MS });
    await stopRecording(page, home);
    await page.goto(`${core.origin}/`);
    await openTranslationPanel(page);
    await panel.getByRole('switch', { name: 'Translations enabled' }).click();
    await panel.getByText(`Translations are off; original voices stay off. ${NO_EXPLICIT_DEVICES}`).waitFor({ timeout: WAIT_MS });
    assert.deepEqual(
      (({ enabled, original_audio_when_disabled }) => ({ enabled, original_audio_when_disabled }))(await settingsOf(page)),
      { enabled: false, original_audio_when_disabled: false },
    );
    await page.keyboard.press('Escape');
    await startFromDock(page);
    await stopRecording(page, home);
    await page.goto(`${core.origin}/404`);

    // A Listen session leaves listen mode set, where original voices are taken on any devices; off in
    // Settings then keeps them, says they cannot play, and the next Meeting records without them.
    await setTranslation(page, { enabled: true });
    await callOk(page, 'start_recording_with_devices_and_meeting', { meetingName: 'Listen', listenMode: true, listenAudioSource: 'microphone' });
    await stopRecording(page, home);
    await page.goto(`${core.origin}/settings?tab=general`);
    const live = page.getByRole('region', { name: 'Live Translation' });
    await turn(page, live.getByRole('switch', { name: 'Live Translation' }), false);
    assert.equal((await settingsOf(page)).original_audio_when_disabled, true);
    await live
      .getByRole('status', { name: 'What live translation is missing' })
      .getByText(`Original voices are not available: ${NO_EXPLICIT_DEVICES}`)
      .waitFor({ timeout: WAIT_MS });
    await page.goto(`${core.origin}/`);
    await startFromDock(page);
    await page.getByText(/^This meeting records without original voices; choose their devices in Settings › General/).waitFor({ timeout: WAIT_MS });
    await stopRecording(page, home);
    await page.goto(`${core.origin}/404`);
    await setTranslation(page, { enabled: false, original_audio_when_disabled: false });
  });

  it('home page: the dialogs hold the General cards and the daemon devices; the chooser names the session', async () => {
    await page.goto(`${core.origin}/`);
    const START = '**/ipc/start_recording_with_devices_and_meeting';
    const failWith = (text) => page.route(START, (route) => route.fulfill({ status: 500, json: text }));

    await failWith('Failed to open microphone input stream');
    await startRefused(page);
    await page.getByRole('button', { name: 'Audio settings' }).click({ timeout: WAIT_MS });
    const devices = page.getByRole('dialog', { name: 'Audio device settings' });
    const mics = await optionTexts(devices.getByRole('combobox', { name: 'Select Microphone' }));
    assert.ok(mics.includes('Test Microphone'), `the daemon's microphone is listed: ${mics}`);
    const outputs = await optionTexts(devices.getByRole('combobox', { name: 'Select System Audio' }));
    assert.ok(outputs.includes('Headphones'), `the daemon's outputs: ${outputs}`);
    await page.keyboard.press('Escape');
    await page.unroute(START);

    await failWith('unexpected start failure');
    await startRefused(page);
    await page.getByRole('button', { name: 'Recording settings' }).click({ timeout: WAIT_MS });
    const prefs = page.getByRole('dialog', { name: 'Preferences' });
    for (const card of ['Notifications', 'Live Translation', 'Names & terms', 'Appearance', 'Data Storage Locations', 'Usage Analytics'])
      await prefs.getByRole('region', { name: card }).waitFor({ timeout: WAIT_MS });
    await page.keyboard.press('Escape');
    await page.unroute(START);

    await startFromDock(page);
    const chooser = page.getByRole('button', { name: 'Recognition engine and model' });
    await chooser.getByText('Recording with', { exact: true }).waitFor({ timeout: WAIT_MS });
    await page.getByText('Meeting · active session', { exact: true }).waitFor({ timeout: WAIT_MS });
    assert.match(await chooser.innerText(), /Parakeet · parakeet-tdt-0\.6b-v3-int8/);
    await callOk(page, 'stop_recording', { args: { save_path: null } }).catch(() => undefined);
  });
});
