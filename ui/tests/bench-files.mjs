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

import fs from 'node:fs';
import path from 'node:path';
import { startHarness, WAIT_MS } from './browser/harness.mjs';

const FILES = Number(process.env.QV_BENCH_FILES ?? 10_000);
const TRACE = process.env.QV_BENCH_TRACE;
const INDEX_WAIT_MS = 30 * 60_000;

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

  const listTimes = [];
  const listCalls = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/qv_call' && r.postData()?.includes('"files.list"')) {
      listTimes.push(Date.now());
      listCalls.push({ at: Date.now(), offset: JSON.parse(r.postData()).args?.offset ?? 0, request: r });
    }
  });
  await page.goto(h.url('?ui=classic'));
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
  const cdp = TRACE ? await page.context().newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Tracing.start', {
      transferMode: 'ReturnAsStream',
      traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'blink', 'cc', 'v8.execute', 'loading'] },
    });
  }
  const frames = await page.evaluate(async () => {
    const el = document.querySelector('.files-rows');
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
  });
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
    fs.writeFileSync(TRACE, Buffer.concat(parts));
    console.log(`trace of the scrolling written to ${TRACE}`);
  }
  const f = stats(frames);
  console.log(`scrolling ${await page.locator('.files-rows').evaluate((e) => e.scrollHeight)} px: ${f.n} frames, p95 ${ms(f.p95)}, max ${ms(f.max)}`);
} catch (e) {
  console.log(`bench stopped: ${e?.stack ?? e}`);
  process.exitCode = 1;
}
await h.finish();
