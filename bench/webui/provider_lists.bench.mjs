// How long the summary model settings take from choosing "OpenAI" (with a stored key) until the
// model list shows the core's answer, as a ratio to the core's own `get_openai_models` answer timed
// from the same page in the same run. Both are timed inside the page with performance.now(); each
// round is a fresh page load, so the panel has no OpenAI list of its own yet.
//
//   QV_BINARY=build/quorvantelix node bench/webui/provider_lists.bench.mjs [rounds]
//
// Prints the medians and the ratio, and appends them to QV_E2E_REPORT when that is set.
import assert from 'node:assert/strict';
import {
  completeOnboarding,
  launchBrowser,
  openPage,
  removeHome,
  report,
  startCore,
  startSecretService,
  withBridge,
} from '../../tests/e2e/harness.mjs';

const ROUNDS = Number(process.argv[2] ?? 10);
const KEY = 'sk-bench-openai';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const secrets = await startSecretService();
const core = await startCore({ env: secrets.env });
const browser = await launchBrowser();
try {
  await completeOnboarding(browser, core);
  const page = await openPage(browser, core, '/settings?tab=summaryModels');
  const select = page.getByLabel('Summarization Model');
  await select.waitFor({ timeout: 30000 });
  await select.selectOption('openai');
  await page.getByLabel('API Key', { exact: true }).fill(KEY);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByText('Model settings saved successfully').first().waitFor({ timeout: 30000 });

  const direct = () =>
    withBridge(
      page,
      async (bridge, key) => {
        const start = performance.now();
        const list = await bridge.invoke('get_openai_models', { apiKey: key });
        return { ms: performance.now() - start, ids: list.map((m) => m.id) };
      },
      KEY,
    );
  const expected = (await direct()).ids;
  assert.ok(expected.length > 0, 'the core answered no models');

  // The saved provider is Claude, so every fresh page starts on it with no OpenAI list fetched yet;
  // the picker's list stays open across provider changes, so its options show each answer.
  await select.selectOption('claude');
  await page.getByLabel('API Key', { exact: true }).fill('sk-bench-claude');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByText('Model settings saved successfully').first().waitFor({ timeout: 30000 });

  const panel = [];
  const core_ = [];
  for (let round = 0; round < ROUNDS; round++) {
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#summary-provider')?.value === 'claude', null, {
      timeout: 30000,
    });
    await page.getByRole('combobox', { name: 'Model', exact: true }).click();
    await page.waitForFunction(
      () => document.querySelector('[role="listbox"][aria-label="Models"] [role="option"]')?.textContent?.startsWith('claude'),
      null,
      { timeout: 30000 },
    );
    panel.push(
      await page.evaluate(async (ids) => {
        const element = document.querySelector('#summary-provider');
        const setValue = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
        const start = performance.now();
        setValue.call(element, 'openai');
        element.dispatchEvent(new Event('change', { bubbles: true }));
        await new Promise((resolve) => {
          const shown = () => {
            const options = [...document.querySelectorAll('[role="listbox"][aria-label="Models"] [role="option"]')];
            return options.length === ids.length && options.every((o, i) => o.textContent === ids[i]);
          };
          if (shown()) return resolve();
          const observer = new MutationObserver(() => {
            if (!shown()) return;
            observer.disconnect();
            resolve();
          });
          observer.observe(document.body, { subtree: true, childList: true, characterData: true });
        });
        return performance.now() - start;
      }, expected),
    );
    core_.push((await direct()).ms);
  }
  const panelMs = median(panel);
  const coreMs = median(core_);
  console.log(`rounds ${ROUNDS}: panel median ${panelMs.toFixed(2)} ms, core median ${coreMs.toFixed(2)} ms`);
  console.log(`ratio ${(panelMs / coreMs).toFixed(2)}`);
  report('provider_lists.panel_ms', panelMs);
  report('provider_lists.core_ms', coreMs);
  report('provider_lists.ratio', panelMs / coreMs);
} finally {
  await browser.close();
  await core.stop();
  removeHome(core.home);
  await secrets.stop();
}
