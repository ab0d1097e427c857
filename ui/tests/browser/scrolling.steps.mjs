// Browser steps of the files list's row window: wherever the list is scrolled,
// the rows drawn cover the view without a gap or an overlap, each where its
// place in the list puts it, and only a window of them is drawn.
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
});
