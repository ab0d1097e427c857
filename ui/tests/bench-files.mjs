// Files page benchmark: a source of generated .txt files (10,000 unless
// QV_BENCH_FILES says otherwise), the list expanded to every row, then the
// figures printed, never asserted:
//   - data-to-paint of each page the list applies (from the reply's arrival to
//     just after the paint that follows its commit);
//   - the longest main-thread task during refresh ticks (goal: none over 50 ms);
//   - frame-interval p95 while the whole list is scrolled (goal: under 20 ms);
//   - one full refresh round (as many requests as pages shown), start to end.
// Run: QV_PROGRAM=<program> npm run bench:files
// QV_BENCH_TRACE=<file.json> also records a Chromium performance trace of the
// scrolling (open it in the browser's performance panel).
// QV_BENCH_PAGES=<name>=<dir>,<name>=<dir>: the same figures for each of these
// page builds (`vite build --outDir <dir>`) in turn, on the same library in
// one run, QV_BENCH_ROUNDS times over (default 1), so that two versions of the
// page compare side by side on a machine whose speed drifts.

import fs from 'node:fs';
import path from 'node:path';
import { startHarness, WAIT_MS } from './browser/harness.mjs';

const FILES = Number(process.env.QV_BENCH_FILES ?? 10_000);
const TRACE = process.env.QV_BENCH_TRACE;
const INDEX_WAIT_MS = 30 * 60_000;
const PAGES = (process.env.QV_BENCH_PAGES ?? '').split(',').filter(Boolean).map((p, i) => {
  const at = p.indexOf('=');
  return at > 0 ? { name: p.slice(0, at), dir: p.slice(at + 1) } : { name: `page${i + 1}`, dir: p };
});
const ROUNDS = Math.max(1, Number(process.env.QV_BENCH_ROUNDS ?? 1));
// Clock ticks a second of /proc/<pid>/stat's CPU times (USER_HZ, 100 on Linux).
const CLOCK_TICKS = 100;

const h = await startHarness('bench');
if (!h) process.exit(0);
const { page } = h;
const stats = (list) => {
  const s = [...list].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))] ?? 0;
  return { n: s.length, median: at(0.5), p95: at(0.95), max: s[s.length - 1] ?? 0 };
};
const ms = (v) => `${v.toFixed(1)} ms`;

try {
  const dir = path.join(h.root, 'bench-source');
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < FILES; i += 1) {
    const sub = path.join(dir, `d${Math.floor(i / 500)}`);
    if (i % 500 === 0) fs.mkdirSync(sub, { recursive: true });
    fs.writeFileSync(path.join(sub, `note-${i}.txt`), `generated note ${i} 生成的笔记 ${i % 97}\n`);
  }
  await h.seed('settings.set_lang', { lang: 'zh-CN' });
  await h.seed('index.add_sources', { candidates: [] });
  await h.seed('fs.add_folder', { path: dir });
  const started = Date.now();
  for (;;) {
    const snap = await h.seed('snapshot.get');
    const total = snap.fileSummary?.total ?? 0;
    const scanning = (snap.sources ?? []).some((s) => s.status === 'scanning');
    if (total >= FILES && !scanning) break;
    if (Date.now() - started > INDEX_WAIT_MS) throw new Error(`only ${total} of ${FILES} files listed after ${INDEX_WAIT_MS} ms`);
    await new Promise((r) => setTimeout(r, 2000));
  }
  console.log(`library of ${FILES} files ready in ${((Date.now() - started) / 1000).toFixed(0)} s`);

  // The browser's processes (the one launched on the harness's profile and all
  // its children): their CPU time also counts the compositor, raster and
  // display threads that a frame needs beyond the page's main thread.
  const profile = path.join(h.root, 'profile');
  const browserCpuMs = () => {
    const procs = new Map();
    for (const pid of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(pid)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
        procs.set(pid, { parent: f[1], ticks: Number(f[11]) + Number(f[12]), root: cmd.includes(profile) && !cmd.includes('--type=') });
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
    return [...mine].reduce((sum, pid) => sum + procs.get(pid).ticks, 0) * (1000 / CLOCK_TICKS);
  };
  // Scrolls the element half a view at a time, one step a frame, with the pointer
  // resting over it as a person's does while the wheel turns, and times the frames.
  const scrollFrames = async (selector, box) => {
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    // The renderer's main-thread time (CPU, not wall clock) spent while scrolling:
    // steadier than frame intervals when other programs share the machine.
    const perf = await page.context().newCDPSession(page);
    await perf.send('Performance.enable', { timeDomain: 'threadTicks' });
    const metrics = async () => Object.fromEntries((await perf.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const before = await metrics();
    const browserBefore = browserCpuMs();
    const frames = await page.evaluate(async (sel) => {
      const el = document.querySelector(sel);
      const gaps = [];
      let last = performance.now();
      let run = true;
      const tick = (t) => {
        gaps.push(t - last);
        last = t;
        if (run) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      for (let y = 0; y < el.scrollHeight; y += el.clientHeight / 2) {
        el.scrollTop = y;
        await new Promise((r) => requestAnimationFrame(() => r()));
      }
      run = false;
      return gaps.slice(1);
    }, selector);
    const browser = (browserCpuMs() - browserBefore) / Math.max(1, frames.length);
    const after = await metrics();
    await perf.detach();
    const perFrame = (k) => ((after[k] - before[k]) * 1000) / Math.max(1, frames.length);
    const height = await page.locator(selector).evaluate((e) => e.scrollHeight);
    const f = stats(frames);
    return {
      height, n: f.n, p95: f.p95, max: f.max,
      mean: frames.reduce((a, g) => a + g, 0) / Math.max(1, frames.length),
      // Frame intervals fall on whole display frames, so p95 moves in steps of
      // about 16.7 ms; the share of frames over 20 ms and the mean show smaller changes.
      slow: frames.filter((g) => g > 20).length / Math.max(1, frames.length),
      cpu: perFrame('ThreadTime'), script: perFrame('ScriptDuration'), style: perFrame('RecalcStyleDuration'), layout: perFrame('LayoutDuration'),
      browser,
    };
  };
  const report = (what, r) => {
    console.log(`${what}: scrolling ${r.height} px: ${r.n} frames, p95 ${ms(r.p95)}, max ${ms(r.max)}, mean ${ms(r.mean)}, ${(r.slow * 100).toFixed(1)}% over 20 ms`);
    console.log(`${what}: per scrolled frame: main thread ${ms(r.cpu)} of CPU (script ${ms(r.script)}, style ${ms(r.style)}, layout ${ms(r.layout)}); all the browser's processes ${ms(r.browser)}`);
  };
  const floorPage = (box) => `<!doctype html><style>
    body { margin: 0; }
    #floor { position: absolute; left: ${box.x}px; top: ${box.y}px; width: ${box.width}px; height: ${box.height}px; overflow: auto; }
    #floor div { height: 72px; box-sizing: border-box; padding: 14px 10px; border-bottom: 1px solid #ddd; font: 14px sans-serif; }
  </style><div id="floor">${Array.from({ length: FILES }, (_, i) => `<div>note-${i}.txt<br>${i % 97} KB</div>`).join('')}</div>`;

  // The figures for the page as it loads now; `traceFile` records the scrolling.
  const measure = async (traceFile) => {
    const listTimes = [];
    const listCalls = [];
    const onRequest = (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/qv_call' && r.postData()?.includes('"files.list"')) {
        listTimes.push(Date.now());
        listCalls.push({ at: Date.now(), offset: JSON.parse(r.postData()).args?.offset ?? 0, request: r });
      }
    };
    page.on('request', onRequest);
    await h.open('?ui=classic');
    await page.locator('[data-page="files"]').click();
    await page.waitForSelector('.files-rows .frow', { timeout: WAIT_MS });
    await page.evaluate(() => {
      window.__qvPerf = window.__qvPerf ?? {};
      window.__qvPerf['files.list'] = [];
      window.__benchLong = [];
      new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__benchLong.push(e.duration); })
        .observe({ type: 'longtask', buffered: false });
    });
    // Expand to every row: "show more" until it is gone.
    for (let pages = 1; await page.locator('[data-action="files.show_more"]').count() > 0; pages += 1) {
      await page.locator('[data-action="files.show_more"]').click();
      await page.waitForFunction((n) => (window.__qvPerf?.['files.list']?.length ?? 0) >= n, pages, { timeout: 60_000 });
    }
    const pagesPaint = stats(await page.evaluate(() => window.__qvPerf['files.list']));
    console.log(`data-to-paint per page: ${pagesPaint.n} pages, median ${ms(pagesPaint.median)}, p95 ${ms(pagesPaint.p95)}, max ${ms(pagesPaint.max)}`);

    // Refresh ticks: long tasks and the time one round of requests takes.
    await page.evaluate(() => { window.__benchLong = []; });
    const before = listTimes.length;
    await page.waitForTimeout(3 * 3500);
    const round = listTimes.slice(before);
    const long = await page.evaluate(() => window.__benchLong);
    console.log(`refresh ticks: ${round.length} list requests in about 10 s; longest main-thread task ${long.length ? ms(Math.max(...long)) : 'none over 50 ms'}`);

    // One full refresh round: from its request at offset 0 to the answer for the last page shown.
    const lastOffset = Math.max(...listCalls.map((c) => c.offset));
    const waitCall = async (test, from) => {
      for (const end = Date.now() + 5 * 60_000; Date.now() < end; await page.waitForTimeout(20)) {
        const i = listCalls.findIndex((c, k) => k >= from && test(c));
        if (i >= 0) return i;
      }
      throw new Error('no such request within 5 minutes');
    };
    const first = await waitCall((c) => c.offset === 0, listCalls.length);
    const last = await waitCall((c) => c.offset === lastOffset, first);
    await (await listCalls[last].request.response())?.finished();
    const roundMs = Date.now() - listCalls[first].at;
    console.log(`full refresh round: ${last - first + 1} requests in ${roundMs} ms (${Math.floor(roundMs / 3000)} ticks of 3 s skipped meanwhile)`);

    // Scroll the whole list and time the frames.
    const cdp = traceFile ? await page.context().newCDPSession(page) : null;
    if (cdp) {
      await cdp.send('Tracing.start', {
        transferMode: 'ReturnAsStream',
        traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'blink', 'cc', 'v8.execute', 'loading'] },
      });
    }
    const box = await page.locator('.files-rows').boundingBox();
    const scrolled = await scrollFrames('.files-rows', box);
    if (cdp) {
      const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
      await cdp.send('Tracing.end');
      const { stream } = await done;
      const parts = [];
      for (;;) {
        const chunk = await cdp.send('IO.read', { handle: stream });
        parts.push(chunk.base64Encoded ? Buffer.from(chunk.data, 'base64') : Buffer.from(chunk.data));
        if (chunk.eof) break;
      }
      await cdp.send('IO.close', { handle: stream });
      fs.writeFileSync(traceFile, Buffer.concat(parts));
      console.log(`trace of the scrolling written to ${traceFile}`);
    }
    report('files list', scrolled);
    // The floor: the same number of plain rows of the same height in a box of
    // the same size, no framework, scrolled and timed the same way.
    // A fresh document: writing into the page's own would keep its timers and connections running.
    await page.goto('about:blank');
    await page.setContent(floorPage(box));
    const floor = await scrollFrames('#floor', box);
    report('floor (plain list)', floor);
    page.off('request', onRequest);
    return { page: scrolled, floor };
  };
  if (PAGES.length === 0) {
    await measure(TRACE);
  } else {
    const byPage = new Map(PAGES.map((p) => [p.name, []]));
    for (let round = 1; round <= ROUNDS; round += 1) {
      for (const p of PAGES) {
        console.log(`--- ${p.name} (${p.dir}), round ${round}`);
        await h.usePageDir(p.dir);
        byPage.get(p.name).push(await measure(TRACE ? TRACE.replace(/(\.json)?$/, `-${p.name}-${round}.json`) : undefined));
      }
    }
    const show = (r) => `p95 ${ms(r.p95)} mean ${ms(r.mean)} ${(r.slow * 100).toFixed(1)}% over 20 ms, main thread ${ms(r.cpu)}, browser ${ms(r.browser)} a frame`;
    for (const p of PAGES) console.log(`scrolling by page: ${p.name}: ${byPage.get(p.name).map((r) => show(r.page)).join('; ')}`);
    console.log(`scrolling the floor: ${[...byPage.values()].flat().map((r) => show(r.floor)).join('; ')}`);
  }
} catch (e) {
  console.log(`bench stopped: ${e?.stack ?? e}`);
  process.exitCode = 1;
}
await h.finish();
