// The web UI foundation against the real headless core: first renders, the served policy, the
// permission gate, the launch address's one session, the store across restarts, event order, and the bundle and first-paint figures.
import assert from 'node:assert/strict';
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  HOME_BUTTON_SHOWN,
  SOURCE_DIR,
  WINDOW_DEFAULT_SIZE,
  freshHome,
  invokeFromPage,
  launchBrowser,
  openPage,
  removeHome,
  report,
  signIn,
  startCore,
  withBridge,
} from './harness.mjs';

let core;
let browser;
const home = freshHome();

before(async () => {
  core = await startCore({ home });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await core?.stop();
  removeHome(home);
});

// Holds every command call unanswered, so the page shows only what it renders before any answer.
async function holdCommands(page) {
  await page.route('**/ipc/**', () => {});
}

describe('first render before any command answers', () => {
  const cases = [
    { path: '/', texts: ['Choose what to record', 'Meeting', 'Listen', 'Checking recognition…'] },
    { path: '/people', texts: ['People', 'Loading…', 'Back'] },
    { path: '/settings?tab=general', texts: ['Settings', 'Your workflow, your controls.', 'Loading Preferences...'] },
    { path: '/404', texts: ['404', 'This page could not be found.'] },
    { path: '/notes/action-items', texts: ['Action Items', 'High Priority', 'Medium Priority', 'Low Priority'] },
  ];
  for (const { path, texts } of cases) {
    it(`${path} shows ${texts.join(', ')}`, async () => {
      const page = await openPage(browser, core, path, { beforeLoad: holdCommands });
      for (const text of texts) await page.getByText(text, { exact: true }).first().waitFor({ state: 'visible' });
      assert.deepEqual(page.qvErrors ?? [], []);
      await page.context().close();
    });
  }

  it('gives the not-found page its document title and no time or attendees to the action items note', async () => {
    const page = await openPage(browser, core, '/404');
    assert.equal(await page.title(), '404: This page could not be found.');
    await page.goto(core.url('/notes/action-items'));
    assert.equal(await page.getByText('10:00 AM', { exact: false }).count(), 0);
    await page.context().close();
  });

  it('serves the home page for a path that names nothing', async () => {
    const response = await (await signIn(await browser.newContext(), core)).request.get(core.url('/library'));
    assert.match(await response.text(), /Choose what to record/);
  });
});

describe('served policy', () => {
  it('carries script-src with the script hashes and a fresh style nonce per not-found load', async () => {
    const context = await signIn(await browser.newContext(), core);
    const first = await context.request.get(core.url('/404.html'));
    const second = await context.request.get(core.url('/404.html'));
    const policies = [first.headers()['content-security-policy'], second.headers()['content-security-policy']];
    const nonces = [];
    for (const [i, policy] of policies.entries()) {
      assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+/);
      const nonce = /style-src 'self' 'unsafe-inline' 'nonce-(\d+)'/.exec(policy)?.[1];
      assert.ok(nonce, policy);
      assert.match(await [first, second][i].text(), new RegExp(`<style nonce="${nonce}">`));
      nonces.push(nonce);
    }
    assert.notEqual(nonces[0], nonces[1]);
    const sheet = (await first.text()).match(/href="(\/_app\/static\/[^"]+\.css)"/)[1];
    const css = await context.request.get(core.url(sheet));
    assert.equal(css.headers()['content-security-policy'], undefined);
    await context.close();
  });

  it('blocks a request to the numeric loopback address through connect-src', async () => {
    const page = await openPage(browser, core, '/');
    const outcome = await page.evaluate(async () => {
      const violation = new Promise((resolve) =>
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), { once: true }),
      );
      let fetched;
      try {
        await fetch('http://127.0.0.1:8178/');
        fetched = 'answered';
      } catch (e) {
        fetched = e.name;
      }
      return { fetched, directive: await violation };
    });
    assert.deepEqual(outcome, { fetched: 'TypeError', directive: 'connect-src' });
    await page.context().close();
  });
});

describe('launch address', () => {
  it('opens one session in a browser and leaves no token in the address or in what the page loads', async () => {
    const address = await core.freshAddress();
    const token = new URL(address).searchParams.get('token');
    const context = await browser.newContext({ viewport: WINDOW_DEFAULT_SIZE });
    const page = await context.newPage();
    const requested = [];
    page.on('request', (r) => requested.push(r.url()));
    const response = await page.goto(address);
    assert.equal(response.status(), 200);
    assert.equal(page.url(), core.url('/'));
    assert.equal(response.headers()['referrer-policy'], 'no-referrer');
    // The document of the redirect carried the token; nothing after it did.
    assert.deepEqual(requested.slice(1).filter((url) => url.includes(token)), []);
    assert.ok(requested.length > 1, 'the page loaded nothing');
    // The page settles on what a fresh home shows (the onboarding) or on the main window; its
    // pre-rendered first paint alone would not show that it ran.
    await page.waitForFunction(`(${HOME_BUTTON_SHOWN}) || !!document.querySelector('[data-slot="onboarding"]')`);
    assert.deepEqual(await invokeFromPage(page, 'plugin:app|version'), { ok: true, value: '2.0.0' });
    const [cookie] = await context.cookies(core.origin);
    assert.equal(cookie.name, 'quorvantelix_session');
    assert.notEqual(cookie.value, token);
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    // The same address, opened again in another browser, opens nothing.
    const other = await browser.newContext();
    const again = await (await other.newPage()).goto(address);
    assert.equal(again.status(), 401);
    assert.deepEqual(await other.cookies(core.origin), []);
    await other.close();
    await context.close();
  });
});

describe('page bridge and permission gate', () => {
  it('rejects and resolves calls with the gate and dispatcher texts', async () => {
    const page = await openPage(browser, core, '/');
    const cases = [
      ['plugin:window|close', { label: 'main' }, { ok: false, error: 'Command plugin:window|close not allowed by ACL' }],
      // Past the gate: the shell serves it (here for a window that does not exist).
      ['plugin:window|destroy', { label: 'nowhere' }, { ok: false, error: 'window not found: nowhere' }],
      ['plugin:fs|read_file', { path: '/etc/passwd' }, { ok: false, error: 'plugin fs not found' }],
      ['api_get_auto_generate_setting', {}, { ok: false, error: 'Command api_get_auto_generate_setting not found' }],
      ['plugin:app|version', {}, { ok: true, value: '2.0.0' }],
      ['plugin:window|title', { label: 'main' }, { ok: true, value: 'Quorvantelix' }],
      ['plugin:menu|new', {}, { ok: false, error: 'Command new not found' }],
    ];
    for (const [cmd, args, expected] of cases) assert.deepEqual(await invokeFromPage(page, cmd, args), expected, cmd);
    const dataDir = await invokeFromPage(page, 'plugin:path|resolve_directory', { directory: 14 });
    assert.deepEqual(dataDir, { ok: true, value: join(home, 'data', 'com.morvek.quorvantelix-v2') });
    await page.context().close();
  });

  it('delivers 200 emitted events in order', async () => {
    const page = await openPage(browser, core, '/');
    const sequential = await withBridge(page, async (bridge) => {
      const got = [];
      await bridge.listen('e2e-seq', (e) => got.push(e.payload));
      for (let n = 0; n < 200; n++) await bridge.emit('e2e-seq', n);
      // Bounded, so a lost event fails with the count rather than at the suite's time limit.
      for (const end = Date.now() + 30000; got.length < 200 && Date.now() < end; ) {
        await new Promise((r) => setTimeout(r, 10));
      }
      return got;
    });
    assert.deepEqual(sequential, Array.from({ length: 200 }, (_, n) => n));
    await page.context().close();
  });

  it('keeps a saved store value across a core restart', async () => {
    let page = await openPage(browser, core, '/');
    const set = await withBridge(page, async (bridge) => {
      const store = await bridge.load('preferences.json');
      await store.set('show_recording_notification', false);
      await store.save();
      await store.close();
      return store.rid;
    });
    assert.equal(typeof set, 'number');
    await page.context().close();
    assert.equal(await core.stop(), 0);

    core = await startCore({ home });
    page = await openPage(browser, core, '/');
    const value = await withBridge(page, async (bridge) => {
      const store = await bridge.load('preferences.json');
      return [await store.has('show_recording_notification'), await store.get('show_recording_notification')];
    });
    assert.deepEqual(value, [true, false]);
    await page.context().close();
  });
});

describe('figures', () => {
  it('reports the bundle size and the first paint of the home page', async () => {
    const out = join(SOURCE_DIR, 'webui', 'out');
    let bytes = 0;
    let files = 0;
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const p = join(dir, name);
        if (statSync(p).isDirectory()) walk(p);
        else {
          bytes += statSync(p).size;
          files += 1;
        }
      }
    };
    walk(out);
    report('bundle', { files, bytes });
    // Commands held: the home page's own first paint, before the onboarding check may replace it.
    const page = await openPage(browser, core, '/', { beforeLoad: holdCommands });
    await page.getByText('Choose what to record').first().waitFor();
    const paint = await page.evaluate(() =>
      Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, Math.round(e.startTime)])),
    );
    assert.ok(paint['first-contentful-paint'] > 0, JSON.stringify(paint));
    report('first-paint /', paint);
    await page.context().close();
  });
});
