// Idle page benchmark: what an open page costs while nothing happens. A small
// library is indexed, then each screen below is opened and left alone; after
// it settles, the processor time of the browser's renderer processes (and of
// all its processes) over the same span is printed as a share of one
// processor, never asserted. Goal: the renderer under 0.5 % of a processor.
// A static page of one line is measured first and last the same way: what the
// browser costs with a page that runs nothing, beside which the others read.
//   - the new layout's home page;
//   - the files page inside a smart folder (the list refreshes itself);
//   - the classic layout's files page with its email items section.
// Run: QV_PROGRAM=<program> node tests/bench-idle-page.mjs
// QV_BENCH_SECONDS: the span measured per screen (default 60).
// QV_BENCH_PAGES=<name>=<dir>,<name>=<dir>: the same figures for each of these
// page builds (`vite build --outDir <dir>`) in turn, on the same program and
// library in one run, QV_BENCH_ROUNDS times over (default 1), so that two
// versions of the page compare side by side on a machine whose speed drifts.

import fs from 'node:fs';
import path from 'node:path';
import { startHarness, WAIT_MS } from './browser/harness.mjs';

const SECONDS = Math.max(5, Number(process.env.QV_BENCH_SECONDS ?? 60));
/** Time a screen gets to finish its first loads and animations before it is measured. */
const SETTLE_MS = 10_000;
const FILES = 200;
const GOAL_PERCENT = 0.5;
const PAGES = (process.env.QV_BENCH_PAGES ?? '').split(',').filter(Boolean).map((p, i) => {
  const at = p.indexOf('=');
  return at > 0 ? { name: p.slice(0, at), dir: p.slice(at + 1) } : { name: `page${i + 1}`, dir: p };
});
const ROUNDS = Math.max(1, Number(process.env.QV_BENCH_ROUNDS ?? 1));
// Clock ticks a second of /proc/<pid>/stat's CPU times (USER_HZ, 100 on Linux).
const CLOCK_TICKS = 100;

const h = await startHarness('bench-idle');
if (!h) process.exit(0);
const { page } = h;
const profile = path.join(h.root, 'profile');

/** Processor time in ms of the browser launched on the harness's profile: its renderers, and all its processes. */
function browserCpuMs() {
  const procs = new Map();
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      procs.set(pid, {
        parent: f[1], ticks: Number(f[11]) + Number(f[12]),
        root: cmd.includes(profile) && !cmd.includes('--type='), renderer: cmd.includes('--type=renderer'),
      });
    } catch {
      // the process ended meanwhile
    }
  }
  const mine = new Set([...procs].filter(([, p]) => p.root).map(([pid]) => pid));
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, p] of procs) {
      if (mine.has(pid) || !mine.has(p.parent)) continue;
      mine.add(pid);
      grew = true;
    }
  }
  const sum = (list) => list.reduce((s, pid) => s + procs.get(pid).ticks, 0) * (1000 / CLOCK_TICKS);
  return { renderer: sum([...mine].filter((pid) => procs.get(pid).renderer)), all: sum([...mine]) };
}

const STATIC_PAGE = { name: 'a static page (the floor)', open: async () => {
  await page.goto('data:text/html,<p>at rest</p>');
} };

const SCREENS = [
  STATIC_PAGE,
  { name: 'home (new layout)', open: async () => {
    await h.open('?ui=new');
    await page.waitForSelector('.nnavi', { timeout: WAIT_MS });
  } },
  { name: 'smart folder (new layout)', open: async () => {
    await h.open('?ui=new');
    await page.locator('.nnavi[data-area="organize"]').click({ timeout: WAIT_MS });
    await page.locator('.ncards >> text=bench notes').first().click({ timeout: WAIT_MS });
    await page.waitForSelector('.files-rows .frow', { timeout: WAIT_MS });
  } },
  { name: 'files page (classic layout)', open: async () => {
    await h.open('?ui=classic');
    await page.locator('[data-page="files"]').click({ timeout: WAIT_MS });
    await page.waitForSelector('.files-rows .frow', { timeout: WAIT_MS });
  } },
  { ...STATIC_PAGE, name: 'a static page again' },
];

/** Each screen opened and left alone; its share of a processor over SECONDS. */
async function measure() {
  const out = [];
  for (const s of SCREENS) {
    await s.open();
    await page.mouse.move(0, 0);
    await page.waitForTimeout(SETTLE_MS);
    // What the page does meanwhile: changes to its document, and animations that run
    await page.evaluate(() => {
      window.qvIdleChanges = 0;
      new MutationObserver((l) => { window.qvIdleChanges += l.length; })
        .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    const before = browserCpuMs();
    await page.waitForTimeout(SECONDS * 1000);
    const after = browserCpuMs();
    const share = (k) => (after[k] - before[k]) / (SECONDS * 10);
    const seen = await page.evaluate(() => ({
      changes: window.qvIdleChanges,
      running: document.getAnimations().filter((a) => a.playState === 'running')
        .map((a) => `${a.animationName ?? a.constructor.name} on ${a.effect?.target?.className?.baseVal ?? a.effect?.target?.className ?? '?'}`),
    }));
    out.push({ screen: s.name, renderer: share('renderer'), all: share('all'), ...seen });
  }
  // nothing left open between rounds
  await page.goto('about:blank');
  return out;
}

const show = (r) => `renderer ${r.renderer.toFixed(2)} %, all the browser's processes ${r.all.toFixed(2)} % of one processor`
  + ` (${r.renderer < GOAL_PERCENT ? 'goal met' : 'goal missed'}); ${r.changes} changes to the document`
  + `${r.running.length > 0 ? `, running: ${r.running.join(', ')}` : ''}`;

try {
  const dir = path.join(h.root, 'bench-source');
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < FILES; i += 1) fs.writeFileSync(path.join(dir, `note-${i}.txt`), `bench note ${i} 生成的笔记\n`);
  await h.seed('settings.set_lang', { lang: 'zh-CN' });
  await h.seed('index.add_sources', { candidates: [] });
  await h.seed('fs.add_folder', { path: dir });
  for (const end = Date.now() + 10 * 60_000; ;) {
    const snap = await h.seed('snapshot.get');
    const scanning = (snap.sources ?? []).some((x) => x.status === 'scanning');
    const found = (snap.fileSummary?.total ?? 0) >= FILES && !scanning ? (await h.seed('search.query', { q: 'bench' }))?.hits ?? [] : [];
    if (found.length >= 10) break;
    if (Date.now() > end) throw new Error('the library did not settle');
    await new Promise((r) => setTimeout(r, 2000));
  }
  const rule = { words: ['bench'], onlyName: false, syn: true, exclude: [], exts: [], sources: [], time: null };
  await h.seed('smart.create', { name: 'bench notes', color: 'blue', rule });
  console.log(`at rest, each screen over ${SECONDS} s after ${SETTLE_MS / 1000} s to settle:`);
  if (PAGES.length === 0) {
    for (const r of await measure()) console.log(`  ${r.screen}: ${show(r)}`);
  } else {
    const byPage = new Map(PAGES.map((p) => [p.name, []]));
    for (let round = 1; round <= ROUNDS; round += 1) {
      for (const p of PAGES) {
        await h.usePageDir(p.dir);
        byPage.get(p.name).push(await measure());
      }
    }
    for (const s of SCREENS) {
      console.log(`  ${s.name}:`);
      for (const p of PAGES) {
        for (const r of byPage.get(p.name).map((rs) => rs.find((x) => x.screen === s.name))) console.log(`    ${p.name.padEnd(8)} ${show(r)}`);
      }
    }
  }
} catch (e) {
  console.log(`bench stopped: ${e?.stack ?? e}`);
  process.exitCode = 1;
}
await h.finish();
