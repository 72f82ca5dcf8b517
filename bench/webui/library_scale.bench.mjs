// Long meetings and large libraries on the real headless core, in Chromium at the window's size:
//  - per meeting of 50, 500, 5,000 and 20,000 lines: first lines shown, the core's time for all
//    pages in order, the meeting page's own search for the last line, and an edit of the last line
//    until it shows as saved;
//  - per library of 10, 100, 1,000 and 10,000 meetings: the home page's idle time, opening a
//    meeting from the sidebar (with the test browser's click checks, and in the page's own clock),
//    frames while scrolling the sidebar, and the library search for
//    "invoice" pasted and typed at 40 ms a key (time to the right results, long tasks, the core's
//    resident size before, at its peak and 30 s after).
//
// Run after a build: node bench/webui/library_scale.bench.mjs
// QV_BINARY names the build (default build/quorvantelix); QV_BINARY_BEFORE names a second build,
// measured in the same run, scenario by scenario, for a before/after table.
// QV_BENCH_LINES and QV_BENCH_LIBRARIES (comma lists) pick sizes; QV_BENCH_SETTLE_MS (default
// 30000) is the wait before the "after" resident size; QV_BENCH_HOME_OPENS (default 5) how many times
// the home page is opened for its figures.
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import {
  binaryPath,
  callOk,
  completeOnboarding,
  freshHome,
  launchBrowser,
  openPage,
  removeHome,
  startCore,
  withBridge,
} from '../../tests/e2e/harness.mjs';
import { saveMeetingOfLines } from './seed.mjs';

const sizes = (name, fallback) => (process.env[name] ?? fallback).split(',').filter(Boolean).map(Number);
const LINE_SIZES = sizes('QV_BENCH_LINES', '50,500,5000,20000');
const LIBRARY_SIZES = sizes('QV_BENCH_LIBRARIES', '10,100,1000,10000');
const SETTLE_MS = Number(process.env.QV_BENCH_SETTLE_MS ?? 30000);
const HOME_OPENS = Number(process.env.QV_BENCH_HOME_OPENS ?? 5);
const QUERY = 'invoice';

const builds = [
  ['before', process.env.QV_BINARY_BEFORE],
  ['after', process.env.QV_BINARY ?? binaryPath()],
].filter(([, path]) => path);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// English lines of 10 to 25 words; about one in a hundred names an invoice.
const WORDS = (
  'the team went through release checklist and agreed on next steps for customer rollout with ' +
  'budget review planning quarter numbers shipping dates support tickets design notes meeting ' +
  'follow up owner deadline risk mitigation feedback onboarding pricing contract renewal metrics'
).split(' ');
function sentence(n) {
  const count = 10 + ((n * 7) % 16);
  const words = Array.from({ length: count }, (_, j) => WORDS[(n * 31 + j * 17 + ((n >> 3) % 11)) % WORDS.length]);
  if (n % 100 === 37) words[count >> 1] = QUERY;
  return words.join(' ');
}
const SENTENCES = Array.from({ length: 1000 }, (_, n) => sentence(n));

function rssMb(pid) {
  let status = '';
  try {
    status = readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return NaN; // the core has gone
  }
  const m = /VmRSS:\s+(\d+) kB/.exec(status);
  return m ? Number(m[1]) / 1024 : NaN;
}

// Samples the core's resident size until stopped; resolves the peak.
function rssPeak(pid) {
  let peak = rssMb(pid);
  const timer = setInterval(() => (peak = Math.max(peak, rssMb(pid))), 20);
  return () => {
    clearInterval(timer);
    return Math.max(peak, rssMb(pid));
  };
}

// Long tasks, and each new text of the sidebar's count with the time of the first frame that has it,
// from the page's start (noted in the page itself: a check from the test browser while the page starts
// would run on the page's thread and hold it up).
const OBSERVE = () => {
  window.__qvShown = [];
  new MutationObserver(() => {
    const text = document.querySelector('[data-testid="conversation-count"]')?.textContent;
    if (text === undefined || window.__qvShown.at(-1)?.text === text) return;
    const seen = { text, at: null };
    window.__qvShown.push(seen);
    requestAnimationFrame(() => (seen.at = performance.now()));
  }).observe(document, { childList: true, characterData: true, subtree: true });
  window.__qvLong = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__qvLong.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
};

function longTasks(page, since) {
  return page.evaluate((t) => {
    const mine = window.__qvLong.filter(([start]) => start >= t);
    return {
      max: Math.max(0, ...mine.map(([, d]) => d)),
      over50: mine.filter(([, d]) => d > 50).length,
      lastEnd: Math.max(0, ...mine.map(([s, d]) => s + d)),
    };
  }, since);
}

async function freshCore(binary) {
  process.env.QV_BINARY = binary;
  const home = freshHome();
  const core = await startCore({ home });
  return { home, core };
}

function findDatabase(home) {
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const st = statSync(path);
      if (st.isDirectory()) {
        const found = walk(path);
        if (found) return found;
      } else if (/\.(sqlite|db)$/.test(name)) {
        const out = spawnSync('sqlite3', [path, "SELECT count(*) FROM sqlite_master WHERE name = 'meetings'"]);
        if (String(out.stdout).trim() === '1') return path;
      }
    }
    return null;
  };
  return walk(home);
}

function sql(db, text) {
  const out = spawnSync('sqlite3', [db], { input: text, maxBuffer: 64 << 20 });
  if (out.status !== 0) throw new Error(`sqlite3 failed: ${out.stderr}`);
  return String(out.stdout);
}

const quote = (s) => `'${s.replaceAll("'", "''")}'`;

// A library of `meetings` meetings of `lines` lines each, written into the database file the core
// created (the core is stopped meanwhile); the stamps copy those of a meeting the core saved.
async function seedLibrary(binary, meetings, lines, browser) {
  let { home, core } = await freshCore(binary);
  await completeOnboarding(browser, core);
  const setup = await openPage(browser, core, '/404');
  await callOk(setup, 'api_save_transcript', {
    meetingTitle: 'Template',
    transcripts: [{ id: 'x', text: 'template', timestamp: new Date().toISOString(), audio_start_time: 0, audio_end_time: 1, duration: 1, source: 'mic' }],
    folderPath: null,
    speakerNames: {},
  });
  await setup.context().close();
  await core.stop();
  const db = findDatabase(home);
  const [created, stamp] = sql(db, "SELECT m.created_at || '|' || t.timestamp FROM meetings m JOIN transcripts t ON t.meeting_id = m.id")
    .trim()
    .split('|');
  const values = SENTENCES.map((s, i) => `(${i}, ${quote(s)})`).join(',');
  sql(
    db,
    `PRAGMA foreign_keys = OFF;
     BEGIN;
     DELETE FROM transcripts; DELETE FROM meetings;
     CREATE TEMP TABLE s(i INTEGER PRIMARY KEY, t TEXT);
     INSERT INTO s VALUES ${values};
     WITH RECURSIVE m(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM m WHERE n < ${meetings})
     INSERT INTO meetings(id, title, created_at, updated_at)
       SELECT printf('meeting-%08d', n), printf('Weekly sync %d', n), ${quote(created)}, ${quote(created)} FROM m;
     WITH RECURSIVE l(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM l WHERE n < ${meetings * lines - 1})
     INSERT INTO transcripts(id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, speaker)
       SELECT printf('line-%09d', n), printf('meeting-%08d', n / ${lines} + 1),
              (SELECT t FROM s WHERE i = (n * 7919) % 1000), ${quote(stamp)},
              (n % ${lines}) * 2.0, (n % ${lines}) * 2.0 + 1.5, 1.5, CASE n % 2 WHEN 0 THEN 'mic' ELSE 'system' END
       FROM l;
     COMMIT;`,
  );
  core = await startCore({ home });
  return { home, core };
}

// When the first frame that has the sidebar's count at `want` began, in the page's clock (the page
// must have been opened with OBSERVE); waits for it at most `timeout` ms.
async function countFirstShown(page, want, timeout = 60000) {
  return page.evaluate(
    ([n, limit]) =>
      new Promise((resolve, reject) => {
        const end = performance.now() + limit;
        const look = () => {
          const seen = window.__qvShown.find((s) => s.text === String(n) && s.at !== null);
          if (seen) resolve(seen.at);
          else if (performance.now() > end) reject(new Error(`the count never read ${n}`));
          else setTimeout(look, 50);
        };
        look();
      }),
    [want, timeout],
  );
}

// The sidebar's count of conversations, once it reads `want` (or the limit passes).
async function countShown(page, want, timeout = 60000) {
  await page.waitForFunction(
    (n) => document.querySelector('[data-testid="conversation-count"]')?.textContent === String(n),
    want,
    { timeout, polling: 'raf' },
  );
  return page.evaluate(() => performance.now());
}

// ---------------------------------------------------------------------------------------------

async function meetingFigures(binary, browser, lineSizes) {
  const out = {};
  const { home, core } = await freshCore(binary);
  try {
    await completeOnboarding(browser, core);
    for (const lines of lineSizes) {
      const setup = await openPage(browser, core, '/404');
      const id = await saveMeetingOfLines(setup, {
        title: `Meeting of ${lines} lines`,
        lines,
        text: (i) => SENTENCES[(i * 7919) % 1000],
      });
      const allPages = [];
      for (let run = 0; run < 3; run++) {
        allPages.push(
          await withBridge(
            setup,
            async (bridge, meetingId) => {
              const t0 = performance.now();
              for (let offset = 0; ; offset += 100) {
                const page = await bridge.invoke('api_get_meeting_transcripts', { meetingId, limit: 100, offset });
                if (!page.has_more) break;
              }
              return performance.now() - t0;
            },
            id,
          ),
        );
      }
      await setup.context().close();

      // From the page's navigation to its first line drawn.
      const page = await openPage(browser, core, `/meeting-details?id=${id}`, {
        beforeLoad: (p) => p.addInitScript(OBSERVE),
      });
      await page.waitForFunction(
        () => [...document.querySelectorAll('.qv-segment-text')].some((p) => p.textContent.startsWith('Line 1:')),
        null,
        { timeout: 60000, polling: 'raf' },
      );
      const firstShown = Math.round(await page.evaluate(() => performance.now()));

      // The meeting page's own search loads every page, then shows the one match.
      const transcriptBox = page.locator('input[placeholder^="Search loaded"], input[placeholder="Search this transcript"]');
      const searchFrom = await page.evaluate(() => performance.now());
      const s0 = Date.now();
      await transcriptBox.fill(`Line ${lines}:`);
      await page.getByText(`1 of ${lines} loaded transcript segments match`).waitFor({ timeout: 300000 });
      const searchMs = Date.now() - s0;
      const searchLong = await longTasks(page, searchFrom);

      // Edit the last line (the match) three times; the figure ends when the row shows the text.
      const edits = [];
      const row = page.locator('[data-segment-id]', { hasText: `Line ${lines}:` }).first();
      for (let run = 0; run < 3; run++) {
        await row.hover();
        await row.getByRole('button', { name: 'Edit this line' }).click();
        const text = `Line ${lines}: corrected wording number ${run + 1}`;
        await row.getByRole('textbox', { name: 'Transcript text' }).fill(text);
        const e0 = Date.now();
        await page.keyboard.press('Control+Enter');
        await row.locator('p.qv-segment-text', { hasText: text }).waitFor({ timeout: 120000 });
        edits.push(Date.now() - e0);
      }
      await page.context().close();
      out[lines] = {
        'first lines shown (ms)': firstShown,
        'all pages in order, core (ms)': Math.round(median(allPages)),
        'page search for last line (ms)': searchMs,
        'page search: longest task (ms)': Math.round(searchLong.max),
        'edit last line -> saved (ms)': median(edits),
      };
      console.log(`[${binary}] ${lines} lines:`, JSON.stringify(out[lines]));
    }
  } finally {
    await core.stop();
    removeHome(home);
  }
  return out;
}

// One library search: the box filled at once or typed a key at a time, then cleared.
async function librarySearch(page, pid, expected, typed) {
  const box = page.getByRole('searchbox', { name: 'Search meeting library' });
  const before = rssMb(pid);
  const peak = rssPeak(pid);
  const from = await page.evaluate(() => {
    window.__qvCounts = [];
    const el = document.querySelector('[data-testid="conversation-count"]');
    window.__qvCountObserver = new MutationObserver(() =>
      window.__qvCounts.push([performance.now(), el.textContent, Boolean(document.querySelector('.animate-pulse'))]),
    );
    window.__qvCountObserver.observe(el, { childList: true, characterData: true, subtree: true });
    return performance.now();
  });
  try {
    if (typed) await box.pressSequentially(QUERY, { delay: 40 });
    else await box.fill(QUERY);
  } catch (error) {
    peak();
    throw error;
  }
  const lastKey = await page.evaluate(() => performance.now());
  // Settled: nothing searching and the count unchanged for 2 s (at most 60 s).
  const deadline = Date.now() + 60000;
  let seen = -1;
  let still = Date.now();
  while (Date.now() < deadline) {
    const state = await page.evaluate(() => [window.__qvCounts.length, Boolean(document.querySelector('.animate-pulse'))]);
    if (state[0] !== seen || state[1]) {
      seen = state[0];
      still = Date.now();
    } else if (Date.now() - still > 2000) break;
    await page.waitForTimeout(100);
  }
  const { counts, final } = await page.evaluate(() => {
    window.__qvCountObserver.disconnect();
    return {
      counts: window.__qvCounts,
      final: document.querySelector('[data-testid="conversation-count"]').textContent,
    };
  });
  const long = await longTasks(page, from);
  const peakMb = peak();
  const rightAt = counts.at(-1)?.[0] ?? lastKey;
  const right = final === String(expected);
  await page.getByRole('button', { name: 'Clear meeting search' }).click();
  await page.waitForTimeout(SETTLE_MS);
  const after = rssMb(pid);
  return {
    right: right ? `${Math.round(Math.max(0, rightAt - lastKey))} ms` : `wrong: ${final} of ${expected}`,
    longest: Math.round(long.max),
    over50: long.over50,
    memory: `${before.toFixed(0)} / ${peakMb.toFixed(0)} / ${after.toFixed(0)} MB`,
  };
}

// One load of the home page in a new tab, as the window's first load does (a page navigated away from
// while it still starts up would lend it the rest of its own start): its idle time (the first frame
// with the whole list, or the end of the last long task if later) and its longest task. The tab is
// left open.
async function homeOpen(browser, core, meetings) {
  const page = await openPage(browser, core, '/', { beforeLoad: (p) => p.addInitScript(OBSERVE) });
  const shownAt = await countFirstShown(page, meetings);
  await page.waitForTimeout(1500);
  const homeLong = await longTasks(page, 0);
  const navStart = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation').at(-1);
    return nav ? nav.startTime : 0;
  });
  return { page, idle: Math.max(shownAt, homeLong.lastEnd) - navStart, longest: homeLong.max };
}

// The library figures of one build, on its seeded library; the home page's loads were timed before
// (`homes`, for its figures) and the last one's tab is used here.
async function libraryFigures(binary, browser, meetings, lines, core, homes) {
  const out = {};
  const page = homes.at(-1).page;
  const idles = homes.map((h) => h.idle);
  const longest = homes.map((h) => h.longest);
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);

  // Frames while the list scrolls 60 px a frame for 2 s.
  const frames = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const list = document.querySelector('.qv-conversation-list');
        const gaps = [];
        let last = performance.now();
        const end = last + 2000;
        const step = (now) => {
          gaps.push(now - last);
          last = now;
          list.scrollTop += 60;
          if (now < end) requestAnimationFrame(step);
          else {
            list.scrollTop = 0;
            gaps.sort((a, b) => a - b);
            resolve({ max: gaps.at(-1), p95: gaps[Math.floor(gaps.length * 0.95)] });
          }
        };
        requestAnimationFrame(step);
      }),
  );

  // Opening the first three meetings of the list, one after another.
  // Each open is timed twice: from before the test browser's click (with its own checks that the
  // row can be clicked) to the line found, and in the page's own clock, from the click event to
  // the first frame that has the line.
  const opens = [];
  const opensInPage = [];
  for (let k = 1; k <= Math.min(3, meetings); k++) {
    const item = page.locator(`[data-meeting-id="meeting-${String(k).padStart(8, '0')}"] button`).first();
    const firstLine = `[data-segment-id="line-${String((k - 1) * lines).padStart(9, '0')}"]`;
    await page.evaluate((selector) => {
      window.__qvClickAt = null;
      document.addEventListener('click', (e) => (window.__qvClickAt = e.timeStamp), { capture: true, once: true });
      window.__qvLineAt = new Promise((resolve) => {
        const look = () => (document.querySelector(selector) ? resolve(performance.now()) : requestAnimationFrame(look));
        requestAnimationFrame(look);
      });
    }, firstLine);
    const t0 = Date.now();
    await item.click();
    await page.locator(firstLine).first().waitFor({ timeout: 60000 });
    opens.push(Date.now() - t0);
    opensInPage.push(await page.evaluate(async () => (await window.__qvLineAt) - window.__qvClickAt));
  }
  await page.goto(core.url('/'));
  await countShown(page, meetings);

  const expected = await withBridge(
    page,
    async (bridge, query) => {
      const [hits, list] = await Promise.all([
        bridge.invoke('api_search_transcripts', { query }),
        bridge.invoke('api_get_meetings'),
      ]);
      const ids = new Set(hits.map((h) => h.id));
      return list.filter((m) => ids.has(m.id) || m.title.toLowerCase().includes(query)).length;
    },
    QUERY,
  );
  await page.waitForTimeout(SETTLE_MS / 3);
  const pasted = await librarySearch(page, core.pid, expected, false);
  const typed = await librarySearch(page, core.pid, expected, true);
  await page.context().close();
  out[meetings] = {
    'home idle (ms)': Math.round(median(idles)),
    'home longest task (ms)': Math.round(median(longest)),
    'home DOM nodes': nodes,
    'open from sidebar (ms)': median(opens),
    'open from sidebar, page clock (ms)': Math.round(median(opensInPage)),
    'sidebar scroll frame max/p95 (ms)': `${frames.max.toFixed(0)} / ${frames.p95.toFixed(0)}`,
    'search pasted: right results after': pasted.right,
    'search pasted: longest task, tasks > 50 ms': `${pasted.longest} ms, ${pasted.over50}`,
    'search pasted: core before/peak/30 s after': pasted.memory,
    'search typed: right results after last key': typed.right,
    'search typed: longest task, tasks > 50 ms': `${typed.longest} ms, ${typed.over50}`,
    'search typed: core before/peak/30 s after': typed.memory,
  };
  console.log(`[${binary}] ${meetings} meetings:`, JSON.stringify(out[meetings]));
  return out;
}

function table(title, results, unit) {
  const names = Object.keys(results);
  if (names.length === 0) return;
  const sizes = Object.keys(results[names[0]]);
  console.log(`\n${title}`);
  for (const size of sizes) {
    console.log(`  ${size} ${unit}`);
    const metrics = new Set(names.flatMap((n) => Object.keys(results[n][size] ?? {})));
    for (const metric of metrics) {
      const cells = names.map((n) => `${n}: ${results[n][size]?.[metric] ?? '-'}`).join('   ');
      console.log(`    ${metric.padEnd(44)} ${cells}`);
    }
  }
}

const browser = await launchBrowser();
const meetingsOut = {};
const librariesOut = {};
try {
  // Size by size, each build in turn, so both meet the same machine load.
  for (const lines of LINE_SIZES)
    for (const [name, binary] of builds)
      Object.assign((meetingsOut[name] ??= {}), await meetingFigures(binary, browser, [lines]));
  // A build that fails a size is reported for it, and the other build still runs it. Both builds'
  // libraries are seeded first and their home pages loaded in turn, the order swapped every round.
  for (const meetings of LIBRARY_SIZES) {
    // 100 lines a meeting; the 10,000-meeting library has 10 a meeting, so it holds as many lines
    // as the 1,000-meeting one and its search figures compare the list's cost, not the data's.
    const lines = meetings >= 10000 ? 10 : 100;
    const failed = (name, binary, error) => {
      console.log(`[${binary}] ${meetings} meetings failed:`, error);
      Object.assign((librariesOut[name] ??= {}), { [meetings]: { failed: String(error).split('\n')[0] } });
    };
    const seeded = [];
    for (const [name, binary] of builds) {
      try {
        seeded.push({ name, binary, ...(await seedLibrary(binary, meetings, lines, browser)), homes: [] });
      } catch (error) {
        failed(name, binary, error);
      }
    }
    try {
      for (let k = 0; k < HOME_OPENS; k++)
        for (const build of k % 2 ? [...seeded].reverse() : seeded) {
          if (build.error) continue;
          try {
            if (build.homes.length > 0) await build.homes.at(-1).page.context().close();
            build.homes.push(await homeOpen(browser, build.core, meetings));
          } catch (error) {
            build.error = error;
          }
        }
      for (const build of seeded) {
        if (build.error) {
          failed(build.name, build.binary, build.error);
          continue;
        }
        const figures = await libraryFigures(build.binary, browser, meetings, lines, build.core, build.homes).catch((error) => {
          failed(build.name, build.binary, error);
          return null;
        });
        if (figures) Object.assign((librariesOut[build.name] ??= {}), figures);
      }
    } finally {
      for (const build of seeded) {
        await build.core.stop();
        removeHome(build.home);
      }
    }
  }
} finally {
  await browser.close();
}
table('Meetings', meetingsOut, 'lines');
table('Libraries', librariesOut, 'meetings');
