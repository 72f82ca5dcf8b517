// The first launch of a new user against the real headless core: a fresh home without database or
// onboarding record, HF_ENDPOINT at the fake model-hosting program serving the synthetic Parakeet
// model (catalogue sizes) under the default model's repository and revision, and a private
// PulseAudio daemon with espeak-ng speech for the first recording. The host has no summary model
// file, so that download fails.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  answerDeviceListIfMissing,
  callOk,
  freshHome,
  launchBrowser,
  openPage,
  removeHome,
  shownLines,
  startCore,
  startFromDock,
  startModelHost,
} from './harness.mjs';
import { makeParakeetModel } from './parakeet_models.mjs';
import { startPulse } from './pulse.mjs';

const WAIT_MS = 60000;
const REPOSITORY_PATH = '/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce/';
const MODEL_FILES = ['encoder-model.int8.onnx', 'decoder_joint-model.int8.onnx', 'nemo128.onnx', 'vocab.txt'];
// The commands of this road, by family; none may be missing from the core.
const ROAD = /^(get_onboarding_status|save_onboarding_status_cmd|complete_onboarding|check_first_launch|check_homebrew_database|check_default_legacy_database|import_and_initialize_database|initialize_fresh_database|parakeet_.*|builtin_ai_.*|api_get_model_config|api_get_transcript_config|api_get_api_key)$/;
const DATABASE_READS = new Set(['api_get_meetings', 'api_get_model_config', 'api_get_transcript_config', 'api_get_api_key']);

describe('first launch', () => {
  const home = freshHome();
  const served = mkdtempSync(join(tmpdir(), 'qv-served-'));
  let host;
  let pulse;
  let core;
  let browser;
  let page;
  // What the page said and asked, in order, across its reload.
  const consoleLines = [];
  const traffic = [];
  const missing = [];

  before(async () => {
    makeParakeetModel(served);
    host = await startModelHost(served, REPOSITORY_PATH);
    pulse = await startPulse();
    core = await startCore({ home, env: { ...pulse.env, HF_ENDPOINT: host.url } });
    browser = await launchBrowser();
    page = await openPage(browser, core, '/', {
      beforeLoad: async (p) => {
        p.on('console', (m) => consoleLines.push(m.text()));
        p.on('request', (r) => {
          const m = /\/ipc\/([^?]+)$/.exec(new URL(r.url()).pathname);
          if (m) traffic.push({ kind: 'request', cmd: decodeURIComponent(m[1]) });
        });
        p.on('response', async (r) => {
          const m = /\/ipc\/([^?]+)$/.exec(new URL(r.url()).pathname);
          if (!m) return;
          const cmd = decodeURIComponent(m[1]);
          traffic.push({ kind: 'response', cmd, status: r.status() });
          if (!ROAD.test(cmd) || r.ok()) return;
          const body = await r.text().catch(() => '');
          if (body.includes(`Command ${cmd} not found`)) missing.push(cmd);
        });
      },
    });
    await answerDeviceListIfMissing(page.context(), page);
  });

  after(async () => {
    await browser?.close();
    await core?.stop();
    await pulse?.stop();
    await host?.stop();
    removeHome(home);
    rmSync(served, { recursive: true, force: true });
  });

  it('sets up a fresh home: welcome, overview, the Parakeet download from its pinned repository', async () => {
    await page.getByText('Good conversations deserve your attention.').waitFor({ timeout: WAIT_MS });
    await page.getByRole('button', { name: 'Get Started' }).click();
    await page.getByText('Setup Overview', { exact: true }).waitFor();
    await page.getByRole('button', { name: "Let's Go" }).click();
    await page.getByText('Getting things ready', { exact: true }).waitFor();

    const transcription = page.getByRole('region', { name: 'Transcription Engine' });
    await transcription.getByText('100%', { exact: true }).waitFor({ timeout: WAIT_MS });
    await page.locator('section[aria-label="Transcription Engine"][data-status="completed"]').waitFor();
    for (const file of MODEL_FILES) await host.nextRequest((path) => path === REPOSITORY_PATH + file);
    assert.deepEqual(
      [...new Set(host.requests.filter((path) => path.startsWith(REPOSITORY_PATH)))].sort(),
      MODEL_FILES.map((f) => REPOSITORY_PATH + f).sort(),
    );

    const summary = page.getByRole('region', { name: 'Summary Engine' });
    await summary.getByText('Download Error', { exact: true }).waitFor({ timeout: WAIT_MS });
    await summary.getByRole('button', { name: 'Try Again' }).waitFor();
  });

  it('continues into the main window with the onboarding completed', async () => {
    const reloaded = page.waitForEvent('load', { timeout: WAIT_MS });
    await page.getByRole('button', { name: 'Continue' }).click();
    // The Parakeet download is done and the summary's failed, so no "continue in the background" note
    // is shown here (the onboarding flow's unit tests pin when it is).
    await reloaded;
    await page.getByRole('button', { name: 'Recording studio' }).first().waitFor({ timeout: WAIT_MS });
    const status = await callOk(page, 'get_onboarding_status');
    assert.equal(status.completed, true);
  });

  it('records a meeting from the dock and shows a spoken line', async () => {
    await startFromDock(page, { limitMs: WAIT_MS });
    await pulse.say('Hello everyone, thank you for joining the planning call today.');
    await page.locator('.qv-segment, [data-slot="transcript-view"] > li').first().waitFor({ timeout: WAIT_MS });
    assert.ok((await shownLines(page)).length >= 1);
    await page.getByRole('button', { name: 'Stop and save recording' }).click();
    await page.waitForURL(/\/meeting-details\?id=meeting-/, { timeout: WAIT_MS });
  });

  it('never read the database before it existed and found every command of the road', () => {
    assert.deepEqual(
      consoleLines.filter((line) => line.includes('state not managed')),
      [],
    );
    assert.deepEqual([...new Set(missing)], []);
    const created = traffic.findIndex((t) => t.kind === 'response' && t.cmd === 'initialize_fresh_database');
    assert.notEqual(created, -1, 'initialize_fresh_database answered');
    assert.equal(traffic[created].status, 200);
    const early = traffic.slice(0, created).filter((t) => t.kind === 'request' && DATABASE_READS.has(t.cmd));
    assert.deepEqual(early, []);
    assert.ok(traffic.slice(created).some((t) => t.kind === 'request' && t.cmd === 'api_get_meetings'));
  });
});
