// Browser steps of the files list's row window: wherever the list is scrolled,
// the rows drawn cover the view without a gap or an overlap, each where its
// place in the list puts it, and only a window of them is drawn; the list does
// not refresh while it is being scrolled.
// Run: QV_PROGRAM=<program> node tests/browser/scrolling.steps.mjs

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { NotBuilt, runSteps, WAIT_MS } from './harness.mjs';

const FILES = 230;
const ROW = 72;
// rows a window draws beyond each end of the view, at most
const MARGIN = 10;
const INDEX_MS = 120_000;

await runSteps('scrolling', async (h) => {
  const { page } = h;
  let ready = false;

  await h.step('setup: a folder of many small files is in the library', async () => {
    const dir = path.join(h.root, 'many');
    fs.mkdirSync(dir, { recursive: true });
    for (let i = 0; i < FILES; i += 1) fs.writeFileSync(path.join(dir, `row-${String(i).padStart(3, '0')}.txt`), `row ${i}\n`);
    await page.goto(h.url());
    await h.seed('index.add_sources', { candidates: [] });
    await h.seed('fs.add_folder', { path: dir });
    for (const end = Date.now() + INDEX_MS; ; await page.waitForTimeout(500)) {
      const snap = await h.seed('snapshot.get');
      if ((snap.fileSummary?.total ?? 0) >= FILES && !(snap.sources ?? []).some((s) => s.status === 'scanning')) break;
      assert.ok(Date.now() < end, `only ${snap.fileSummary?.total} files listed`);
    }
    ready = true;
  });

  await h.step('files list: scrolled anywhere, the drawn rows cover the view in list order, a window of them only', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    await h.open('?ui=classic');
    await page.locator('[data-page="files"]').click();
    await page.waitForSelector('.files-rows .frow', { timeout: WAIT_MS });
    while (await page.locator('[data-action="files.show_more"]').count() > 0) {
      const shown = await page.locator('.files-rows').evaluate((e) => e.scrollHeight);
      await page.locator('[data-action="files.show_more"]').click();
      await page.waitForFunction((was) => document.querySelector('.files-rows').scrollHeight > was, shown, { timeout: WAIT_MS });
    }
    const list = page.locator('.files-rows');
    assert.equal(await list.evaluate((e) => e.scrollHeight), FILES * ROW, 'the list is as high as all its rows');
    const order = [];
    const at = async (top) => {
      await list.evaluate((e, y) => { e.scrollTop = y; }, top);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      return list.evaluate((e) => {
        const box = e.getBoundingClientRect();
        const rows = [...e.querySelectorAll('.vrow')].map((r) => {
          const b = r.getBoundingClientRect();
          return { top: b.top - box.top + e.scrollTop, bottom: b.bottom - box.top + e.scrollTop, name: r.querySelector('.frow-name')?.textContent ?? '' };
        });
        return { rows, scrollTop: e.scrollTop, view: e.clientHeight };
      });
    };
    for (let offset = 0; offset < FILES; offset += 100) {
      const part = await h.seed('files.list', { offset, limit: 100, q: '', stateFilter: 'all' });
      order.push(...(part.items ?? []).map((f) => (f.ext ? `${f.name}.${f.ext}` : f.name)));
    }
    assert.equal(order.length, FILES, 'the list command names every file');
    for (const y of [0, 35 * ROW + 30, 120 * ROW, FILES * ROW]) {
      const { rows, scrollTop, view } = await at(y);
      assert.ok(rows.length > 0 && rows.length <= Math.ceil(view / ROW) + 1 + 2 * MARGIN, `at ${y}: ${rows.length} rows drawn`);
      rows.sort((a, b) => a.top - b.top);
      const first = Math.round(rows[0].top / ROW);
      rows.forEach((r, i) => {
        assert.ok(Math.abs(r.top - (first + i) * ROW) < 1 && Math.abs(r.bottom - r.top - ROW) < 1, `at ${y}: row ${i} spans ${r.top}–${r.bottom}`);
        assert.ok(r.name.startsWith(order[first + i]), `at ${y}: row ${first + i} shows ${r.name}, the list has ${order[first + i]} there`);
      });
      assert.ok(rows[0].top <= scrollTop && rows[rows.length - 1].bottom >= Math.min(FILES * ROW, scrollTop + view), `at ${y}: the view is not covered`);
    }
  });

  await h.step('files list: no refresh starts while the list is being scrolled; the next one follows once it rests', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    await page.waitForSelector('.files-rows .frow', { timeout: WAIT_MS });
    // Each refresh round starts with a request for the first page.
    const starts = [];
    const onRequest = (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/qv_call' && r.postData()?.includes('"files.list"')
        && (JSON.parse(r.postData()).args?.offset ?? 0) === 0) starts.push(Date.now());
    };
    page.on('request', onRequest);
    try {
      const from = Date.now();
      // A person moving through the list for longer than two refresh intervals,
      // while the library changes (each change owes the list a refresh).
      const scrolling = page.locator('.files-rows').evaluate(async (e) => {
        const end = performance.now() + 7000;
        for (let y = 0; performance.now() < end; y = (y + 150) % (e.scrollHeight - e.clientHeight)) {
          e.scrollTop = y;
          await new Promise((r) => requestAnimationFrame(() => r()));
        }
      });
      let moving = true;
      void scrolling.finally(() => { moving = false; });
      await page.waitForTimeout(1500);
      while (moving) {
        await h.libraryChange();
        await page.waitForTimeout(1000);
      }
      await scrolling;
      const rested = Date.now();
      // a round that started just before the scrolling may still be running in its first moments
      const during = starts.filter((t) => t > from + 1500 && t <= rested);
      assert.deepEqual(during, [], 'a refresh round started while the list was scrolled');
      // The round the changes owe comes once the list rests; a list that
      // never refreshed again would not, however long it was given.
      for (const end = Date.now() + 30_000; !starts.some((t) => t > rested); await page.waitForTimeout(100)) {
        assert.ok(Date.now() < end, 'no refresh within 30 s after the scrolling ended');
      }
    } finally {
      page.off('request', onRequest);
    }
  });
});
