// A keyboard user's steps and the outside accessibility audit, written once for both drivers (a
// chromiumPage or the window's WindowPage, see walk.mjs): keys go to whatever holds the focus, as a
// user's do, and nothing is clicked.
//
// - key(d, 'Tab') presses a key (playwright's names) on the focused control;
// - tabTo(d, want) presses Tab until the focus reaches the control `want` names, checking on every
//   stop that a focus ring shows and stands out from what is around it; resolves the presses;
// - focusRests(d, want) waits until the focus rests on `want` without a key;
// - audit(d, what) runs axe-core on the page as it stands (with @axe-core/playwright in Chromium,
//   with axe-core's script put in through WebDriver in the window) and fails on a violation of
//   impact "serious" or "critical"; the others are reported (build/e2e-report.jsonl).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { SOURCE_DIR, report } from './harness.mjs';
import { SETTINGS_TAB_BODIES, settingsTabShows } from './walk.mjs';

const requireFromWebui = createRequire(join(SOURCE_DIR, 'webui', 'package.json'));
const WAIT_MS = 30000;

// In the window, keys go through WebDriver's actions to the focused element.
export async function key(d, name) {
  if (d.page) {
    await d.page.keyboard.press(name);
    return;
  }
  const { Key } = requireFromWebui('selenium-webdriver');
  const names = { Tab: Key.TAB, Enter: Key.ENTER, Escape: Key.ESCAPE, Space: Key.SPACE, ' ': Key.SPACE, Shift: Key.SHIFT, Alt: Key.ALT };
  Object.assign(names, { Home: Key.HOME, End: Key.END, PageUp: Key.PAGE_UP, PageDown: Key.PAGE_DOWN });
  Object.assign(names, { ArrowDown: Key.ARROW_DOWN, ArrowUp: Key.ARROW_UP, ArrowLeft: Key.ARROW_LEFT, ArrowRight: Key.ARROW_RIGHT });
  const parts = name.split('+').map((k) => names[k] ?? k.toLowerCase());
  const actions = d.driver.actions();
  for (const k of parts) actions.keyDown(k);
  for (const k of [...parts].reverse()) actions.keyUp(k);
  await actions.perform();
}

// The focused control as the page sees it: its accessible name (label, else text), its role, where
// it is, and what its focus ring looks like against its surroundings. Runs in the page.
async function focusNow() {
  const el = document.activeElement;
  if (!el || el === document.body || el === document.documentElement) return { lost: true, name: '<body>' };
  // The ring as it ends up, once a control's colour transitions have run.
  await Promise.all(el.getAnimations().map((a) => a.finished.catch(() => null)));
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const rgba = (css) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = '#000';
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  // What shows behind `from`: its own and its ancestors' backgrounds laid over the page's white.
  const behind = (from) => {
    const layers = [];
    for (let e = from; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let out = [255, 255, 255];
    for (const [r, g, b, a] of layers.reverse()) out = [r * a + out[0] * (1 - a), g * a + out[1] * (1 - a), b * a + out[2] * (1 - a)];
    return out;
  };
  const luminance = (c) => {
    const [r, g, b] = c.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const style = getComputedStyle(el);
  const ring = rgba(style.outlineColor);
  const width = style.outlineStyle === 'none' ? 0 : parseFloat(style.outlineWidth) || 0;
  const offset = parseFloat(style.outlineOffset) || 0;
  const around = behind(el.parentElement);
  const own = behind(el);
  const name = (el.getAttribute('aria-label') || el.innerText || el.getAttribute('placeholder') || el.tagName).trim().slice(0, 80);
  return {
    lost: false,
    name,
    role: el.getAttribute('role') || el.tagName.toLowerCase(),
    inDialog: Boolean(el.closest('[role="dialog"], [role="alertdialog"]')),
    inToasts: Boolean(el.closest('[data-sonner-toaster]')),
    ring: {
      width,
      offset,
      // Against the surface around the control; against the control itself when the ring lies on it.
      contrast: Math.round(contrast(ring.slice(0, 3), around) * 100) / 100,
      onControl: Math.round(contrast(ring.slice(0, 3), offset > 0 ? around : own) * 100) / 100,
      shown: ring[3] > 0.5,
      colours: `ring ${style.outlineColor} ${style.outlineStyle} ${style.outlineWidth}, around rgb(${around.map(Math.round)})`,
    },
  };
}

export function focused(d) {
  return d.evaluate(focusNow);
}

const matches = (focus, want) =>
  !focus.lost && (want.name instanceof RegExp ? want.name.test(focus.name) : focus.name === want.name) && (!want.role || focus.role === want.role);

const label = (want) => `${want.role ?? 'control'} "${want.name}"`;

// What is wrong with the focus ring of `focus`, or null.
export function ringProblem(focus) {
  const { ring } = focus;
  if (!ring.shown || ring.width < 2) return `no focus ring on ${focus.role} "${focus.name}" (${ring.width}px)`;
  if (ring.contrast < 3) return `the focus ring of ${focus.role} "${focus.name}" contrasts ${ring.contrast}:1 with its surroundings (${ring.colours})`;
  if (ring.onControl < 3 && ring.offset <= 0) return `the focus ring of ${focus.role} "${focus.name}" lies on the control at ${ring.onControl}:1`;
  return null;
}

// Presses Tab (Shift+Tab with `back`) until the focus is on `want` ({ name: text or RegExp, role }),
// at most `max` times; none when it is there already. Every stop passed shows a focus ring; no stop
// is in a toast, and with `inDialog` none leaves the open dialog (its focus trap). Resolves the
// number of presses. `press` names another key that moves the focus (an arrow key inside a grid).
export async function tabTo(d, want, { max = 40, back = false, inDialog = false, press = null } = {}) {
  const stops = [];
  for (let presses = 0; presses <= max; presses++) {
    if (presses > 0) await key(d, press ?? (back ? 'Shift+Tab' : 'Tab'));
    const focus = await focused(d);
    if (presses === 0 && !matches(focus, want)) continue;
    stops.push(focus.name);
    if (!focus.lost) {
      const problem = ringProblem(focus);
      assert.equal(problem, null, problem);
      assert.ok(!focus.inToasts, `Tab went into a toast ("${focus.name}") on the way to ${label(want)}`);
    }
    assert.ok(!inDialog || focus.inDialog, `Tab left the open dialog for "${focus.name}"`);
    if (matches(focus, want)) return presses;
  }
  assert.fail(`${max} presses of ${press ?? 'Tab'} never reached ${label(want)}; the stops: ${JSON.stringify(stops)}`);
}

// Waits until the focus rests on `want` by itself (after an action, without a key).
export async function focusRests(d, want, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const focus = await focused(d);
    if (matches(focus, want)) {
      const problem = ringProblem(focus);
      assert.equal(problem, null, problem);
      return focus;
    }
    assert.ok(Date.now() < deadline, `${what}: the focus rests on "${focus.name}", not on ${label(want)}`);
    await d.waitForTimeout(100);
  }
}

// What the audit holds the page to: WCAG 2.2 at levels A and AA (with the 2.0 and 2.1 criteria it
// keeps), and axe-core's best practices (a dialog's name, one main landmark).
export const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa', 'best-practice'];

// The violations axe-core finds on the page, slimmed to what a report needs.
async function violations(d) {
  const slim = (list) =>
    list.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      // A colour finding says which colours, and how far apart.
      targets: v.nodes.slice(0, 5).map((n) => {
        const c = n.any?.find((check) => check.data?.contrastRatio !== undefined)?.data;
        return n.target.join(' ') + (c ? ` (${c.fgColor} on ${c.bgColor}: ${c.contrastRatio}:1)` : '');
      }),
    }));
  if (d.page) {
    const { AxeBuilder } = requireFromWebui('@axe-core/playwright');
    return slim((await new AxeBuilder({ page: d.page }).withTags(AXE_TAGS).analyze()).violations);
  }
  const { source } = requireFromWebui('axe-core');
  const present = await d.evaluate(() => typeof window.axe === 'object');
  if (!present) await d.driver.executeScript(source);
  const found = await d.evaluate(
    (tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] }).then((r) => r.violations),
    AXE_TAGS,
  );
  return slim(found);
}

// Waits until nothing on the page moves (spinners aside), up to three seconds.
function atRest() {
  return Promise.race([
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => null)),
    ),
    new Promise((resolve) => setTimeout(resolve, 3000)),
  ]);
}

// Audits the page as it stands once what moves on it has come to rest: a toast fading in or out is
// no colour of the page, so an audit during which something began to move is made again. `what`
// names the page in the failure and in the report.
export async function audit(d, what) {
  let found;
  for (let attempt = 0; attempt < 3; attempt++) {
    await d.evaluate(atRest);
    await d.evaluate(() => {
      window.__qvMoves = 0;
      if (window.__qvMovesWatched) return;
      window.__qvMovesWatched = true;
      for (const type of ['transitionstart', 'animationstart']) document.addEventListener(type, () => window.__qvMoves++, true);
    });
    // The audit leaves the focus where the walk put it: axe's run in Chromium opens a page of its
    // own, and the focus can come back elsewhere when it closes.
    await d.evaluate(() => {
      window.__qvAuditFocus = document.activeElement;
    });
    found = await violations(d);
    await d.evaluate(() => {
      const before = window.__qvAuditFocus;
      if (before && before !== document.activeElement && before.isConnected) before.focus({ preventScroll: true });
    });
    if ((await d.evaluate(() => window.__qvMoves)) === 0) break;
  }
  const grave = found.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  const rest = found.filter((v) => !grave.includes(v));
  if (rest.length > 0) report(`axe ${d.page ? 'chromium' : 'window'}: ${what}`, rest.map((v) => `${v.impact} ${v.id}: ${v.targets.join(', ')}`));
  assert.deepEqual(grave, [], `axe-core on ${what}`);
}

// ---------------------------------------------------------------------------------------------
// The walks, by keys alone, each from a freshly loaded page (the focus on nothing yet).

const inPage = (text) => document.body.innerText.includes(text);

async function waitForText(d, text, what = `"${text}"`) {
  await d.waitForFunction(inPage, text, { timeout: 2 * WAIT_MS, what });
}

// The recording path from the home page: the capture mode Meeting chosen, Start, Pause, Resume and
// Stop, each pressed where the focus is, which after each press rests on the control needed next;
// `speak()` gives the recording a line before it stops. Every page on the way is audited. Resolves
// the saved meeting's id and the presses of Tab it took to reach each control.
export async function recordingPathByKeys(d, { speak }) {
  await d.waitForFunction(() => document.querySelector('button[aria-label="Start recording"]'), null, {
    timeout: 2 * WAIT_MS,
    what: "the home page's recording dock",
  });
  await audit(d, 'the home page');
  const presses = {};
  presses.meetingMode = await tabTo(d, { name: 'Meeting', role: 'radio' });
  await key(d, 'Space');
  await d.waitForFunction(
    () => document.querySelector('[role="radiogroup"][aria-label="Capture mode"] [aria-checked="true"]')?.innerText.trim() === 'Meeting',
    null,
    { timeout: WAIT_MS, what: 'the capture mode Meeting chosen' },
  );
  presses.start = await tabTo(d, { name: 'Start recording' });
  await key(d, 'Enter');
  await waitForText(d, 'Recording in progress');
  await focusRests(d, { name: 'Pause recording' }, 'after Start');
  await speak();
  await audit(d, 'the home page while recording');

  await key(d, 'Enter');
  await waitForText(d, 'Recording paused');
  await focusRests(d, { name: 'Resume recording' }, 'after Pause');
  await audit(d, 'the home page while paused');
  await key(d, 'Enter');
  await waitForText(d, 'Recording in progress');
  await focusRests(d, { name: 'Pause recording' }, 'after Resume');

  presses.stop = await tabTo(d, { name: 'Stop and save recording' }, { max: 1 });
  // From Stop to the saved meeting's heading, through the saving, the focus is never on nothing.
  await watchFocus(d);
  await key(d, 'Enter');
  await d.waitForFunction(() => location.pathname === '/meeting-details' && document.querySelector('h1'), null, {
    timeout: 3 * WAIT_MS,
    what: "the saved meeting's page",
  });
  const heading = await focusRests(d, { name: /\S/, role: 'h1' }, 'after Stop');
  await focusNeverLost(d, 'from Stop to the meeting page');
  await audit(d, 'the saved meeting page');
  const id = new URL(await d.url()).searchParams.get('id');
  report(`keyboard ${d.page ? 'chromium' : 'window'}: presses of Tab on the recording path`, presses);
  return { id, heading: heading.name };
}

// The settings page (loaded): Tab reaches the selected tab, Home goes to the first and the arrow
// key of the list's direction through every other, each showing its own body and audited.
export async function settingsTabsByKeys(d, tabs) {
  await d.waitForFunction(() => document.querySelector('[role="tablist"][aria-label="Settings categories"] [aria-selected="true"]'), null, {
    timeout: 2 * WAIT_MS,
    what: 'the settings tabs',
  });
  const selected = await d.evaluate(() =>
    document.querySelector('[role="tablist"][aria-label="Settings categories"] [aria-selected="true"]').innerText.trim(),
  );
  const presses = await tabTo(d, { name: selected, role: 'tab' });
  const vertical = await d.evaluate(
    () => document.querySelector('[role="tablist"][aria-label="Settings categories"]').getAttribute('aria-orientation') === 'vertical',
  );
  for (const [i, { label, body }] of tabs.entries()) {
    await key(d, i === 0 ? 'Home' : vertical ? 'ArrowDown' : 'ArrowRight');
    await d.waitForFunction(settingsTabShows, [label, body], { timeout: WAIT_MS, what: `the ${label} tab by keys, with "${body}"` });
    await focusRests(d, { name: label, role: 'tab' }, `on the ${label} tab`);
    await audit(d, `the settings tab ${label}`);
  }
  report(`keyboard ${d.page ? 'chromium' : 'window'}: presses of Tab to the settings tabs`, presses);
}

// An import from the home page (loaded): Tab reaches Import Audio; Enter opens the dialog with the
// focus inside, Escape closes it and gives the focus back; opened again, Tab stays inside it up to
// Select Audio File, where `choose()` presses Enter and picks the audio named `stem` as the desktop
// (or the browser) lets a user; then Tab reaches Import, and Enter makes the meeting and opens it.
// Resolves the meeting's id.
export async function importByKeys(d, { stem, choose }) {
  const opener = { name: 'Import Audio' };
  await tabTo(d, opener, { max: 60 });
  await key(d, 'Enter');
  await d.waitForFunction(() => document.querySelector('[role="dialog"]'), null, { timeout: WAIT_MS, what: 'the import dialog' });
  const inside = await focused(d);
  assert.ok(inside.inDialog, `the import dialog opened with the focus on "${inside.name}", outside it`);
  await audit(d, 'the import dialog');
  await key(d, 'Escape');
  await d.waitForFunction(() => !document.querySelector('[role="dialog"]'), null, { timeout: WAIT_MS, what: 'the import dialog closed' });
  await focusRests(d, opener, 'after the import dialog closed');

  await key(d, 'Enter');
  await d.waitForFunction(() => document.querySelector('[role="dialog"]'), null, { timeout: WAIT_MS, what: 'the import dialog again' });
  await tabTo(d, { name: 'Select Audio File' }, { max: 30, inDialog: true });
  await choose();
  await d.waitForFunction((s) => document.querySelector('#import-title')?.value === s, stem, {
    timeout: 2 * WAIT_MS,
    what: `the import dialog holding ${stem}`,
  });
  await audit(d, 'the import dialog with a chosen file');
  await tabTo(d, { name: 'Import', role: 'button' }, { max: 30, inDialog: true });
  await key(d, 'Enter');
  await d.waitForFunction(
    (s) => location.pathname === '/meeting-details' && [...document.querySelectorAll('h1')].some((h) => h.innerText.trim() === s),
    stem,
    { timeout: 10 * WAIT_MS, what: `the imported meeting "${stem}" opened` },
  );
  return new URL(await d.url()).searchParams.get('id');
}


// The focus is on a control after `what`, never on the page itself.
export async function focusHeld(d, what) {
  const focus = await focused(d);
  assert.ok(!focus.lost, `after ${what} the focus fell to the page`);
  return focus;
}

// From now on, at every frame the page draws, notes whether the focus is on nothing (the page
// itself), and on which control it was before; `focusNeverLost` fails when a frame found it so. A
// page loaded afresh drops the watch.
export async function watchFocus(d) {
  await d.evaluate(() => {
    const lost = (el) => !el || el === document.body || el === document.documentElement || !el.isConnected;
    const label = (el) => `${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') || el.innerText || '').trim().slice(0, 40)}"`;
    window.__qvFocusLost = [];
    window.__qvFocusBefore = lost(document.activeElement) ? null : label(document.activeElement);
    if (window.__qvFocusWatched) return;
    window.__qvFocusWatched = true;
    const frame = () => {
      const el = document.activeElement;
      if (lost(el)) {
        if (window.__qvFocusLost.at(-1) !== window.__qvFocusBefore) window.__qvFocusLost.push(window.__qvFocusBefore);
      } else window.__qvFocusBefore = label(el);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

export async function focusNeverLost(d, what) {
  const lost = await d.evaluate(() => window.__qvFocusLost ?? ['(no watch: the page was loaded again)']);
  assert.deepEqual(lost, [], `${what}: the focus fell to the page after these controls`);
}

// Resizes the view to `width` × `height` CSS pixels: the browser's viewport, or the window (whose
// page is never zoomed: at 200 % a user of the window has the room of a window half the size).
export async function resizeView(d, { width, height }) {
  if (d.page) await d.page.setViewportSize({ width, height });
  else await d.resize({ width, height });
  await d.waitForFunction(
    ([w, h]) => Math.abs(window.innerWidth - w) <= 2 && Math.abs(window.innerHeight - h) <= 40,
    [width, height],
    { timeout: WAIT_MS, what: `the view at ${width} × ${height}` },
  );
}

// The focused control is in the view and nothing lies over its middle (a docked panel, a toast).
async function focusInSight() {
  const el = document.activeElement;
  if (!el || el === document.body) return 'no focus';
  // The skip links show over the page's corner while focused, by design; their own walk checks them.
  if (el.closest('.qv-skip-links')) return null;
  const r = el.getBoundingClientRect();
  const x = Math.min(Math.max(r.left + r.width / 2, 0), window.innerWidth - 1);
  const y = Math.min(Math.max(r.top + Math.min(r.height / 2, 12), 0), window.innerHeight - 1);
  if (r.bottom <= 0 || r.top >= window.innerHeight || r.right <= 0 || r.left >= window.innerWidth) return 'out of the view';
  const top = document.elementFromPoint(x, y);
  if (top && (el.contains(top) || top.contains(el))) return null;
  return `covered by ${top?.tagName.toLowerCase()}${top?.className ? '.' + String(top.className).split(' ')[0] : ''} (${el.outerHTML.slice(0, 160)} at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)})`;
}

// Tabs through every stop of the page (at most `max`), each in sight; resolves the names passed.
export async function everyStopInSight(d, what, { max = 60 } = {}) {
  const seen = [];
  for (let i = 0; i < max; i++) {
    await key(d, 'Tab');
    const focus = await focused(d);
    if (focus.lost) continue;
    if (seen.length > 0 && focus.name === seen[0]) break;
    const hidden = await d.evaluate(focusInSight);
    assert.equal(hidden, null, `${what}: "${focus.name}" is ${hidden}`);
    seen.push(focus.name);
  }
  return seen;
}

// Nothing of the page reaches past the edges of the view (reflow), up to a pixel: no box scrolls
// sideways (but a wide table's own), nothing shown is cut off at the right edge, and nothing starts
// before the left edge of the box that shows it (which no scrolling reaches).
export async function noSidewaysScroll(d, what) {
  const wide = await d.evaluate(() => {
    const out = [];
    const label = (el) => `${el.tagName.toLowerCase()} "${(el.innerText || el.getAttribute('aria-label') || '').trim().slice(0, 30)}"`;
    const scrolls = (el) => ['auto', 'scroll'].includes(getComputedStyle(el).overflowX);
    const all = [...document.querySelectorAll('main, main *, nav, nav *')];
    for (const el of all) {
      if (!scrolls(el) || el.closest('.tableWrapper, pre')) continue;
      if (el.scrollWidth > el.clientWidth + 1) out.push(`${label(el)} scrolls sideways by ${el.scrollWidth - el.clientWidth}px`);
    }
    for (const el of all) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      let scroller = null;
      for (let p = el.parentElement; p && p !== document.body && !scroller; p = p.parentElement) if (scrolls(p)) scroller = p;
      if (!scroller && r.right > window.innerWidth + 1) out.push(`${label(el)} to ${Math.round(r.right)}px`);
      // Nothing starts before the left edge of what shows it, where no scrolling reaches.
      const edge = scroller ? scroller.getBoundingClientRect().left : 0;
      if (r.left < edge - 1 && !el.closest('.tableWrapper, pre')) out.push(`${label(el)} from ${Math.round(r.left)}px, left of ${Math.round(edge)}px`);
    }
    return out.slice(0, 5);
  });
  assert.deepEqual(wide, [], `${what}: parts reach past the view's edges`);
}

const dialogName = () => {
  const dialog = document.querySelector('[role="dialog"], [role="alertdialog"]');
  if (!dialog) return null;
  const by = dialog.getAttribute('aria-labelledby');
  return (dialog.getAttribute('aria-label') || (by && document.getElementById(by)?.textContent) || '').trim();
};

// Opens the dialog of the control `opener` by Enter, audits it, checks its name, and closes it by
// Escape with the focus back on the opener.
async function dialogByKeys(d, opener, name, what, tabOptions = {}) {
  await tabTo(d, opener, { max: 80, ...tabOptions });
  await key(d, 'Enter');
  await d.waitForFunction((n) => {
    const dialog = document.querySelector('[role="dialog"], [role="alertdialog"]');
    return dialog && dialog.contains(document.activeElement) && (n === null || dialog.innerText.length > 0);
  }, name, { timeout: WAIT_MS, what: `${what} with the focus inside` });
  if (name !== null) assert.equal(await d.evaluate(dialogName), name, `the name of ${what}`);
  await audit(d, what);
  await key(d, 'Escape');
  await d.waitForFunction(() => !document.querySelector('[role="dialog"], [role="alertdialog"]'), null, { timeout: WAIT_MS, what: `${what} closed` });
  await focusRests(d, opener, `after ${what} closed`);
}

// No control after the report editor takes the Tab focus.
const reportIsLastStop = () => {
  const editor = document.querySelector('.qv-report [contenteditable="true"]');
  const stops = [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')].filter(
    (el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0,
  );
  return stops.every((el) => el === editor || !(editor.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) || editor.contains(el));
};

const noUnsavedChanges = () => !document.body.innerText.includes('Unsaved changes');

// A meeting with a report (`meetingId`), then People with the person `person`, in the theme `theme`
// by keys alone: Tab through the report editor changes nothing; the summary-language picker, the
// Template menu, the two About dialogs and the delete dialog open by keys with the focus inside and
// give it back; every page, dialog and menu passes the audit.
export async function reviewByKeys(d, { meetingId, person, theme }) {
  const where = `${d.page ? 'chromium' : 'window'}, ${theme}`;
  await d.evaluate((t) => localStorage.setItem('qv-theme', t), theme);
  await d.goto(`/meeting-details?id=${meetingId}`);
  await d.waitForFunction(() => document.querySelector('.qv-report [contenteditable="true"]'), null, {
    timeout: 2 * WAIT_MS,
    what: 'the meeting with its report',
  });
  assert.equal(await d.evaluate(() => document.documentElement.classList.contains('dark')), theme === 'dark', `the ${theme} theme`);
  await audit(d, `a meeting with a report (${where})`);

  // Into the report and out again, both ways: the report stays as it was.
  await tabTo(d, { name: 'Meeting report' }, { max: 80 });
  await key(d, 'Tab');
  // The report may be the page's last stop, after which Chromium's Tab leaves the page for its own
  // frame: then the focus is nowhere in the page, and that is the report's Tab done right.
  let focus = await focused(d);
  if (!focus.lost || !(await d.evaluate(reportIsLastStop))) focus = await focusHeld(d, 'Tab in the report');
  assert.notEqual(focus.name, 'Meeting report', 'Tab stayed in the report');
  await tabTo(d, { name: 'Meeting report' }, { max: 5, back: true });
  // WebKit takes the report's links (inside the editable text) as stops of their own on the way: the
  // focus leaves the report within a few presses, never nesting a block.
  for (let presses = 0; presses < 6; presses++) {
    await key(d, 'Shift+Tab');
    focus = await focusHeld(d, 'Shift+Tab in the report');
    if (focus.name !== 'Meeting report') break;
  }
  assert.notEqual(focus.name, 'Meeting report', 'Shift+Tab stayed in the report');
  assert.ok(await d.evaluate(noUnsavedChanges), 'Tab in the report made an unsaved change');

  // The summary-language picker: its search takes the focus; the arrows reach an option.
  const language = { name: /^Set summary language/ };
  await tabTo(d, language, { max: 40, back: true });
  await key(d, 'Enter');
  await focusRests(d, { name: 'Search language...', role: 'combobox' }, 'the picker opened');
  await key(d, 'ArrowDown');
  assert.ok(
    await d.evaluate(() => document.activeElement.getAttribute('aria-activedescendant')),
    'ArrowDown from the search reached no option',
  );
  await audit(d, `the summary-language picker (${where})`);
  await key(d, 'Escape');
  await focusRests(d, language, 'after the picker closed');

  // The Template menu, when the program has templates.
  if (await d.evaluate(() => [...document.querySelectorAll('button[aria-haspopup="menu"]')].some((b) => b.innerText.trim() === 'Template'))) {
    const template = { name: 'Template' };
    await tabTo(d, template, { max: 10 });
    await key(d, 'Enter');
    await focusRests(d, { name: /\S/, role: 'menuitemradio' }, 'the Template menu opened');
    await key(d, 'ArrowDown');
    await focusHeld(d, 'ArrowDown in the Template menu');
    await audit(d, `the Template menu (${where})`);
    await key(d, 'Escape');
    await focusRests(d, template, 'after the Template menu closed');
  }

  // The About dialogs, from the logo and from the About button.
  await dialogByKeys(d, { name: 'About Quorvantelix v2' }, 'About Quorvantelix v2', `the logo's About dialog (${where})`, { back: true });
  await dialogByKeys(d, { name: 'About' }, 'About Quorvantelix', `the About dialog (${where})`);

  // The delete dialog of the library's first row (the list is one Tab stop; the arrows reach a row's actions).
  await d.evaluate(() => document.querySelector('[role="grid"][aria-label="Conversations"] [role="row"] button')?.focus());
  await dialogByKeys(d, { name: 'Delete meeting' }, null, `the delete dialog (${where})`, { max: 3, press: 'ArrowRight' });

  // People with a named person.
  await d.goto('/people');
  await d.waitForFunction((n) => [...document.querySelectorAll('[role="gridcell"] h2')].some((h) => h.innerText.startsWith(n)), person, {
    timeout: 2 * WAIT_MS,
    what: `People with ${person}`,
  });
  await audit(d, `People with ${person} (${where})`);
  await tabTo(d, { name: new RegExp(`^${person}`), role: 'gridcell' }, { max: 40 });
}

// Every stop of the home page (loaded) in sight at `size`; then, from a fresh page, the translation
// panel opened by keys shows its first control in sight and Escape gives the focus back.
async function homeStopsInSight(d, size) {
  const where = d.page ? 'chromium' : 'window';
  await everyStopInSight(d, `the home page at ${size.label}`);
  // Afresh: WebKit shows no focus ring on the first stop after a Tab wrapped round the page.
  await d.goto('/');
  await d.waitForFunction(() => document.querySelector('button[aria-label="Start recording"]'), null, {
    timeout: 2 * WAIT_MS,
    what: "the home page's recording dock again",
  });

  const translations = { name: /^Meeting translation controls/ };
  await tabTo(d, translations, { max: 60 });
  await key(d, 'Enter');
  await d.waitForFunction(() => document.querySelector('[role="region"][aria-label="Live translation settings"]'), null, {
    timeout: WAIT_MS,
    what: 'the translation panel',
  });
  await key(d, 'Tab');
  const inPanel = await d.evaluate(() => [
    Boolean(document.activeElement?.closest('[aria-label="Live translation settings"]')),
    document.activeElement?.outerHTML.slice(0, 120),
  ]);
  assert.ok(inPanel[0], `Tab from the translation button went to ${inPanel[1]} at ${size.label}`);
  assert.equal(await d.evaluate(focusInSight), null, `the translation panel's first control at ${size.label}`);
  await audit(d, `the translation panel at ${size.label} (${where})`);
  await key(d, 'Escape');
  await focusRests(d, translations, `after Escape in the translation panel at ${size.label}`);
}

// Each settings tab as its address names it, with the line its body shows.
const SETTINGS_TABS = ['models', 'general', 'recording', 'Transcriptionmodels', 'summaryModels', 'beta', 'crm'].map((tab, i) => [
  tab,
  SETTINGS_TAB_BODIES[i],
]);

// The home page and a meeting in a small view: at 550 × 350 (1100 × 700 at 200 %) every stop of the
// home page shows clear of the recording dock, and the translation panel opens in sight; at 320 px
// wide nothing reaches past the view's edge. In both themes, every page (and every settings tab)
// passes the audit at both sizes and scrolls no part sideways. The theme the page had is kept.
export async function smallViewsByKeys(d, { meetingId, restore }) {
  const where = d.page ? 'chromium' : 'window';
  const theme = await d.evaluate(() => localStorage.getItem('qv-theme'));
  try {
    for (const size of [
      { width: 550, height: 350, label: '200 %' },
      { width: 320, height: 640, label: '320 px' },
    ]) {
      await resizeView(d, size);
      for (const shown of ['light', 'dark']) {
        const at = `${size.label}, ${shown}`;
        await d.evaluate((t) => localStorage.setItem('qv-theme', t), shown);
        await d.goto('/');
        await d.waitForFunction(() => document.querySelector('button[aria-label="Start recording"]'), null, {
          timeout: 2 * WAIT_MS,
          what: "the home page's recording dock",
        });
        assert.equal(await d.evaluate(() => document.documentElement.classList.contains('dark')), shown === 'dark', `the ${shown} theme`);
        await audit(d, `the home page at ${at} (${where})`);
        await noSidewaysScroll(d, `the home page at ${at}`);
        if (shown === 'light') await homeStopsInSight(d, size);
        await d.goto(`/meeting-details?id=${meetingId}`);
        await d.waitForFunction(() => document.querySelector('main h1') && document.querySelector('.qv-report [contenteditable="true"]'), null, {
          timeout: 2 * WAIT_MS,
          what: 'the meeting page with its report',
        });
        await audit(d, `a meeting at ${at} (${where})`);
        await noSidewaysScroll(d, `a meeting at ${at}`);
        // The pane shown (transcript or report) keeps most of a narrow view's height.
        if (size.width < 768) {
          const share = await d.evaluate(() => document.querySelector('.qv-meeting-panes').getBoundingClientRect().height / window.innerHeight);
          assert.ok(share >= 0.6, `the meeting's pane takes ${Math.round(share * 100)} % of the view at ${size.label}`);
        }

        for (const [tab, shows] of SETTINGS_TABS) {
          await d.goto(`/settings?tab=${tab}`);
          await d.waitForFunction(settingsTabShows, [shows.label, shows.body], {
            timeout: 2 * WAIT_MS,
            what: `the settings tab ${shows.label} with "${shows.body}"`,
          });
          await audit(d, `the settings tab ${shows.label} at ${at} (${where})`);
          await noSidewaysScroll(d, `the settings tab ${shows.label} at ${at}`);
        }
      }
    }
  } finally {
    await d.evaluate((t) => (t === null ? localStorage.removeItem('qv-theme') : localStorage.setItem('qv-theme', t)), theme);
    await resizeView(d, restore);
  }
}

// ---------------------------------------------------------------------------------------------
// The interrupted-meetings dialog: what a recording that crashed leaves behind, and the dialog the
// home page opens by itself on the next launch.

const RECOVERY_DB = 'QuorvantelixRecoveryDB';

// Leaves in the recordings folder `recordings` what a recording that ended in a crash leaves: its
// folder with two audio checkpoints, and the page's own copy of its `count` lines (in the page's
// IndexedDB, as the live transcript store writes it), never saved to the database. Resolves the
// copy's meeting id.
export async function leaveCrashedRecording(d, recordings, { title, count }) {
  const session = `crashed-${Date.now()}`;
  const folder = join(recordings, title.replace(/\W+/g, '-'));
  mkdirSync(join(folder, '.checkpoints'), { recursive: true });
  for (const i of [0, 1]) {
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${440 + i * 110}:duration=1`, '-ar', '48000', '-ac', '1', '-c:a', 'aac', '-y', join(folder, '.checkpoints', `audio_chunk_00${i}.mp4`)]);
  }
  const lines = Array.from({ length: count }, (_, i) => ({
    recording_session_id: session,
    text: `Interrupted line ${i + 1}`,
    timestamp: `10:00:0${i % 10}`,
    source: 'mic',
    sequence_id: i + 1,
    chunk_start_time: i,
    is_partial: false,
    confidence: 0.9,
    audio_start_time: i,
    audio_end_time: i + 0.5,
    duration: 0.5,
  }));
  const meeting = {
    meetingId: `meeting-${session}`,
    title,
    startTime: Date.now() - 120000,
    lastUpdated: Date.now() - 60000,
    transcriptCount: count,
    savedToSQLite: false,
    folderPath: folder,
  };
  // The page creates its recovery database on its first check.
  await d.waitForFunction(async (name) => (await indexedDB.databases()).some((db) => db.name === name && db.version === 2), RECOVERY_DB, {
    timeout: 2 * WAIT_MS,
    what: "the page's recovery database",
  });
  await d.evaluate(
    async ([name, entry, records]) => {
      const db = await new Promise((resolve, reject) => {
        const r = indexedDB.open(name, 2);
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
      const tx = db.transaction(['meetings', 'transcripts'], 'readwrite');
      tx.objectStore('meetings').put(entry);
      for (const line of records) tx.objectStore('transcripts').add({ ...line, meetingId: entry.meetingId, storedAt: Date.now() });
      await new Promise((resolve, reject) => {
        tx.oncomplete = resolve;
        tx.onabort = () => reject(tx.error);
      });
      db.close();
    },
    [RECOVERY_DB, meeting, lines],
  );
  return meeting.meetingId;
}

const RECOVERY_DIALOG = 'Recover Interrupted Meetings';

// Launches the home page afresh (a new session of the page, which offers the copies once) and waits
// for the recovery dialog to open by itself with the focus inside it.
export async function launchIntoRecovery(d) {
  // The page is left for a file of the same origin first: a check of the old page still under way
  // could otherwise mark the session as offered after the mark is cleared, and the new page would
  // then rightly offer nothing.
  await d.goto('/favicon.ico');
  await d.evaluate(() => sessionStorage.removeItem('recovery_dialog_shown'));
  await d.goto('/');
  await d.waitForFunction(
    (name) => {
      const dialog = [...document.querySelectorAll('[role="dialog"]')].find((el) => el.innerText.includes(name));
      return dialog && dialog.contains(document.activeElement) && dialog.innerText.includes('Showing first');
    },
    RECOVERY_DIALOG,
    { timeout: 2 * WAIT_MS, what: 'the recovery dialog, opened by itself with the focus inside and its preview shown' },
  );
  assert.equal(await d.evaluate(dialogName), RECOVERY_DIALOG, 'the name of the recovery dialog');
  const focus = await focusHeld(d, 'the recovery dialog opened');
  assert.ok(focus.inDialog, `the recovery dialog opened with the focus on "${focus.name}", outside it`);
}

// A crashed recording's leftovers in the recordings folder at launch, walked by keys alone: the
// dialog opens by itself with the focus inside; Tab goes round its meeting and its buttons inside it,
// each with its ring; Escape closes it with the focus on the page (never on nothing); at the next
// launch Recover, pressed from the keyboard, rebuilds the meeting and opens it with the focus on its
// heading, and at no step between does the focus fall to the page. Each step passes the audit.
export async function recoveryByKeys(d, { recordings, title }) {
  const where = d.page ? 'chromium' : 'window';
  await d.goto('/');
  await leaveCrashedRecording(d, recordings, { title, count: 12 });

  await launchIntoRecovery(d);
  await audit(d, `the recovery dialog (${where})`);
  await tabTo(d, { name: new RegExp(`^${title}`), role: 'button' }, { max: 10, inDialog: true });
  await tabTo(d, { name: 'Recover', role: 'button' }, { max: 10, inDialog: true });
  await watchFocus(d);
  await key(d, 'Escape');
  await d.waitForFunction(() => !document.querySelector('[role="dialog"]'), null, { timeout: WAIT_MS, what: 'the recovery dialog closed' });
  await d.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  await focusNeverLost(d, 'Escape on the recovery dialog');
  const after = await focusHeld(d, 'Escape on the recovery dialog');
  assert.equal(ringProblem(after), null, ringProblem(after));
  await audit(d, `the home page after the recovery dialog (${where})`);

  await launchIntoRecovery(d);
  await tabTo(d, { name: 'Recover', role: 'button' }, { max: 10, inDialog: true });
  await watchFocus(d);
  await key(d, 'Enter');
  // The meeting opens a moment after the recovery is told.
  await d.waitForFunction(() => location.pathname === '/meeting-details' && document.querySelector('main h1'), null, {
    timeout: 3 * WAIT_MS,
    what: 'the recovered meeting opened',
  });
  const heading = await focusRests(d, { name: new RegExp(`^${title}`), role: 'h1' }, 'the recovered meeting opened');
  await focusNeverLost(d, 'from Recover to the recovered meeting');
  await audit(d, `the recovered meeting (${where})`);
  return heading;
}

// ---------------------------------------------------------------------------------------------
// The onboarding's first steps by keys, from the welcome (loaded, the focus on nothing yet): Tab
// reaches Get Started and Let's Go, and after each press the next step's title holds the focus
// (never the page, in any frame between); each step passes the audit, and so does the download step
// it ends on.
export async function onboardingByKeys(d) {
  const where = d.page ? 'chromium' : 'window';
  const steps = [
    { press: 'Get Started', next: 'Setup Overview' },
    { press: "Let's Go", next: 'Getting things ready' },
  ];
  await d.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.innerText.trim() === 'Get Started'), null, {
    timeout: 2 * WAIT_MS,
    what: 'the welcome of the onboarding',
  });
  await audit(d, `the onboarding's welcome (${where})`);
  for (const { press, next } of steps) {
    await tabTo(d, { name: press, role: 'button' }, { max: 20 });
    await watchFocus(d);
    await key(d, 'Enter');
    await focusRests(d, { name: next, role: 'h1' }, `after ${press}`);
    await focusNeverLost(d, `from ${press} to "${next}"`);
    await audit(d, `the onboarding step "${next}" (${where})`);
  }
}
