// How much of the embedded frontend's JavaScript a page makes the web view load: the Brotli bytes of
// every script `/settings?tab=general` fetches until its General tab shows, as a fraction of the
// Brotli bytes of all JavaScript in the export, beside the same figure for `/` in the same run.
//
//   QV_BINARY=build/quorvantelix node bench/webui/settings_bundle.bench.mjs
//
// Each file is compressed on its own at the highest quality (the asset table compresses them the same
// way before it joins them), so the two fractions compare like with like.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import {
  SOURCE_DIR,
  completeOnboarding,
  freshHome,
  launchBrowser,
  openPage,
  removeHome,
  report,
  startCore,
} from '../../tests/e2e/harness.mjs';

const brotliBytes = (buffer) =>
  brotliCompressSync(buffer, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

function exportedScripts(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...exportedScripts(path));
    else if (name.endsWith('.js')) out.push(path);
  }
  return out;
}

async function loadedScriptBytes(browser, core, path, shown) {
  const page = await openPage(browser, core, '/404');
  const bodies = new Map();
  page.on('response', async (response) => {
    // Only the embedded export counts, not the shell's own bridge script.
    if (response.request().resourceType() !== 'script' || !new URL(response.url()).pathname.startsWith('/_app/')) return;
    try {
      bodies.set(new URL(response.url()).pathname, await response.body());
    } catch {
      // a response without a body (redirect) carries no script
    }
  });
  await page.goto(`${core.origin}${path}`);
  await shown(page).first().waitFor({ timeout: 60000 });
  await page.waitForLoadState('networkidle');
  console.error('[settings_bundle] scripts of', path, [...bodies.keys()].join(' '));
  let total = 0;
  for (const body of bodies.values()) total += brotliBytes(body);
  await page.context().close();
  return { total, files: bodies.size };
}

const home = freshHome();
const core = await startCore({ home });
const browser = await launchBrowser();
try {
  await completeOnboarding(browser, core);
  const bundle = exportedScripts(join(SOURCE_DIR, 'webui', 'out')).reduce(
    (sum, file) => sum + brotliBytes(readFileSync(file)),
    0,
  );
  const settings = await loadedScriptBytes(browser, core, '/settings?tab=general', (p) =>
    p.getByRole('region', { name: 'Live Translation' }),
  );
  const root = await loadedScriptBytes(browser, core, '/', (p) =>
    p.getByRole('button', { name: 'Recognition engine and model' }),
  );
  const figures = {
    bundle_js_brotli_bytes: bundle,
    settings_general_js_brotli_bytes: settings.total,
    settings_general_scripts: settings.files,
    settings_general_fraction: Number((settings.total / bundle).toFixed(4)),
    root_js_brotli_bytes: root.total,
    root_scripts: root.files,
    root_fraction: Number((root.total / bundle).toFixed(4)),
  };
  for (const [name, value] of Object.entries(figures)) report(`settings_bundle.${name}`, value);
} finally {
  await browser.close();
  await core.stop();
  removeHome(home);
}
