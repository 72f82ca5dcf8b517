// The summary model settings on the settings page against the real headless core: provider and
// model choice with the per-provider memory across a reload, a saved key kept out of the console,
// the custom endpoint's connection test and save against the fake provider program, and the Ollama
// views for a closed port and a malformed endpoint. A recording `xdg-open` stand-in comes first on
// the core's PATH, so "Download Ollama" is seen without opening anything.
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  completeOnboarding,
  invokeFromPage,
  launchBrowser,
  openPage,
  removeHome,
  startAiProvider,
  startCore,
  startSecretService,
} from './harness.mjs';

const WAIT_MS = 30000;
const SECRET = 'sk-e2e-never-logged-4242';

// A loopback port nobody listens on.
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

describe('summary model settings', () => {
  const standIn = mkdtempSync(join(tmpdir(), 'qv-opener-'));
  const opened = join(standIn, 'opened.txt');
  let provider;
  let secrets;
  let core;
  let browser;
  let page;
  const consoleLines = [];
  const commands = [];

  before(async () => {
    writeFileSync(join(standIn, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`);
    chmodSync(join(standIn, 'xdg-open'), 0o755);
    provider = await startAiProvider();
    secrets = await startSecretService();
    core = await startCore({ env: { ...secrets.env, PATH: `${standIn}:${process.env.PATH}` } });
    browser = await launchBrowser();
    await completeOnboarding(browser, core);
    page = await openPage(browser, core, '/settings?tab=summaryModels', {
      beforeLoad: async (p) => {
        p.on('console', (m) => consoleLines.push(m.text()));
        p.on('request', (r) => {
          const m = /^\/ipc\/([^/?]+)$/.exec(new URL(r.url()).pathname);
          if (m) commands.push(decodeURIComponent(m[1]));
        });
      },
    });
    await providerSelect().waitFor({ timeout: WAIT_MS });
  });

  after(async () => {
    await browser?.close();
    await core?.stop();
    await provider?.stop();
    await secrets?.stop();
    if (core) removeHome(core.home);
    rmSync(standIn, { recursive: true, force: true });
  });

  const providerSelect = () => page.getByLabel('Summarization Model');
  const picker = () => page.getByRole('combobox', { name: 'Model', exact: true });
  const modelOptions = () => page.getByRole('listbox', { name: 'Models' }).getByRole('option');
  const save = () => page.getByRole('button', { name: 'Save', exact: true });
  const choose = (provider) => providerSelect().selectOption(provider);
  const expectPicked = async (model) => {
    await page.waitForFunction(
      (m) => document.querySelector('[role="combobox"][aria-label="Model"]')?.textContent === m,
      model,
      { timeout: WAIT_MS },
    );
  };
  // Opens the model list. On a starved machine a click was seen to open nothing within 30 s: a
  // picker still closed after 10 s is clicked once more (an open one is never clicked shut).
  const openPicker = async () => {
    await picker().click();
    const shown = () => modelOptions().first().waitFor({ timeout: 10000 }).then(() => true, () => false);
    if (await shown()) return;
    if ((await picker().getAttribute('aria-expanded')) !== 'true') await picker().click();
    await modelOptions().first().waitFor({ timeout: WAIT_MS });
  };
  const pick = async (model) => {
    await openPicker();
    await modelOptions().filter({ hasText: new RegExp(`^${model.replace(/[.]/g, '\\.')}$`) }).click();
    await expectPicked(model);
  };
  const saved = async () => {
    await save().click();
    await page.getByText('Model settings saved successfully').first().waitFor({ timeout: WAIT_MS });
  };

  it('lists the providers, keeps a saved key out of the console and brings back each provider\'s model', async () => {
    const labels = await providerSelect().locator('option:not([disabled])').allTextContents();
    assert.deepEqual(labels, [
      'Built-in AI (Offline, No API needed)',
      'Claude',
      'Custom Server (OpenAI)',
      'Groq',
      'Ollama',
      'OpenAI',
      'OpenRouter',
    ]);

    await choose('openai');
    await openPicker();
    assert.equal(await modelOptions().first().textContent(), 'gpt-4o');
    await picker().click();
    assert.equal(await save().isDisabled(), true);

    await page.getByLabel('API Key', { exact: true }).fill(SECRET);
    await pick('gpt-4o');
    await saved();
    await choose('claude');
    await expectPicked('claude-sonnet-4-5-20250929');
    await choose('openai');
    await expectPicked('gpt-4o');

    // A model other than the first, remembered while another provider is the saved one.
    await pick('gpt-4-turbo');
    await choose('claude');
    await page.getByLabel('API Key', { exact: true }).fill('sk-e2e-claude');
    await saved();
    await page.reload();
    await providerSelect().waitFor({ timeout: WAIT_MS });
    await page.waitForFunction(
      () => document.querySelector('#summary-provider')?.value === 'claude',
      null,
      { timeout: WAIT_MS },
    );
    await choose('openai');
    await expectPicked('gpt-4-turbo');

    // The page is shown the mask of a stored key, never the key.
    const stored = await invokeFromPage(page, 'api_get_api_key', { provider: 'openai' });
    assert.deepEqual(stored, { ok: true, value: '\u2022'.repeat(8) });
    assert.deepEqual(consoleLines.filter((l) => l.includes(SECRET)), []);
    assert.ok(consoleLines.some((l) => l.includes('ModelSettingsModal - handleSave - Updated ModelConfig:')));
    const local = await page.evaluate(() => JSON.stringify({ ...window.localStorage }));
    assert.ok(!local.includes(SECRET), 'the key reached local storage');
  });

  it('tests a custom endpoint at the fake and saves an empty Max Tokens as none', async () => {
    await choose('custom-openai');
    await page.getByLabel('Endpoint URL *').fill(`${provider.url}/v1`);
    await page.getByLabel('Model Name *').fill('fake-chat-model');
    await page.getByRole('button', { name: 'Advanced Options' }).click();
    await page.getByLabel('Max Tokens').fill('');
    await page.getByLabel('Temperature (0.0-2.0)').fill('0.4');
    await page.getByRole('button', { name: 'Test Connection' }).click();
    await page.getByText('Connection successful and response validated').first().waitFor({ timeout: WAIT_MS });
    await saved();
    const record = await invokeFromPage(page, 'api_get_custom_openai_config');
    assert.equal(record.ok, true, JSON.stringify(record));
    assert.equal(record.value.endpoint, `${provider.url}/v1`);
    assert.equal(record.value.model, 'fake-chat-model');
    assert.equal(record.value.maxTokens, null);
    assert.ok(Math.abs(record.value.temperature - 0.4) < 1e-6);
  });

  it('shows the not-installed view for a closed port and refuses a malformed endpoint without asking the core', async () => {
    await choose('ollama');
    // With no models listed the endpoint part, home of "Fetch Models", opens by itself.
    const field = page.getByLabel('Ollama endpoint');
    await field.waitFor({ timeout: WAIT_MS });
    await field.fill(`http://127.0.0.1:${await closedPort()}`);
    await page.getByRole('button', { name: 'Fetch Models' }).click();
    await page.getByText('Ollama is not installed or not running.', { exact: false }).waitFor({ timeout: WAIT_MS });
    // The core answers once the opener has run.
    const answered = page.waitForResponse((r) => r.url().includes('/ipc/open_external_url'), { timeout: WAIT_MS });
    await page.getByRole('button', { name: 'Download Ollama' }).click();
    assert.equal((await answered).status(), 200);
    assert.match(readFileSync(opened, 'utf8'), /^https:\/\/ollama\.com\/download$/m);

    await field.fill('ftp://x');
    await page.locator('[aria-label="Ollama endpoint"][data-validity="invalid"]').waitFor({ timeout: WAIT_MS });
    const before = commands.filter((c) => c === 'get_ollama_models').length;
    await page.getByRole('button', { name: 'Fetch Models' }).click();
    await page
      .getByText('Invalid Ollama endpoint URL. Must start with http:// or https://')
      .first()
      .waitFor({ timeout: WAIT_MS });
    assert.equal(commands.filter((c) => c === 'get_ollama_models').length, before);
    assert.equal(await save().isDisabled(), true);
  });
});
