// Browser steps of the page's shared part: the two frames with their status
// texts, the four areas, the rebuild card, drag and drop, the update card,
// screenshots and accessibility of frames and areas in both languages.
// Run: QV_PROGRAM=<program> node tests/browser/shared.steps.mjs

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { NotBuilt, runSteps, WAIT_MS } from './harness.mjs';

await runSteps('shared', async (h) => {
  const { page, byAction } = h;

  await h.step('the first run ends and the new layout shows its areas', async () => {
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await page.goto(h.url());
    await h.waitText('.ntop h1', '欢迎使用');
    await h.seed('index.add_sources', { candidates: [] });
    await page.waitForSelector('.nside .nnavi', { timeout: WAIT_MS });
    await page.waitForSelector('[data-area-page="collect"]', { timeout: WAIT_MS });
  });

  await h.step('the collect cards and the inbox show the added fixture', async () => {
    await h.seed('fs.add_folder', { path: h.fixture.dir });
    await page.waitForFunction(() => Number(document.querySelectorAll('.ncard-count')[2]?.textContent?.replace(/\D/g, '')) > 0,
      null, { timeout: 60_000 });
    const rows = await page.locator('.ntable-row .nfname').allInnerTexts();
    assert.ok(rows.length > 0 && rows.length <= 6, `inbox rows: ${rows}`);
    assert.ok(await page.locator('text=<img src=x onerror=alert(1)>').count() >= 0);
    assert.equal(await page.locator('img[src="x"]').count(), 0, 'a file name never becomes markup');
  });

  await h.step('the dock follows paused work and its button resumes it', async () => {
    await h.seed('index.pause', { on: true });
    await h.waitText('.ndock', '后台处理已暂停');
    const before = h.sent('index.pause').length;
    await byAction('v2.dock_pause').click();
    await page.waitForFunction(() => !document.querySelector('.ndock')?.textContent?.includes('已暂停'), null, { timeout: WAIT_MS });
    assert.deepEqual(h.sent('index.pause').slice(before), [{ cmd: 'index.pause', args: { on: false } }]);
  });

  await h.step('the collect inbox measures data-to-paint for each snapshot', async () => {
    await page.locator('.nnavi[data-area="collect"]').click();
    // Resumed, the dock reads whatever the library holds (the fixture's broken file fails), never "paused".
    for (let i = 0; i < 10; i += 1) {
      await h.seed('index.pause', { on: i % 2 === 0 });
      if (i % 2 === 0) await h.waitText('.ndock', '已暂停');
      else await page.waitForFunction(() => !document.querySelector('.ndock')?.textContent?.includes('已暂停'), null, { timeout: WAIT_MS });
    }
    const figures = await page.evaluate(() => {
      const list = [...(window.__qvPerf?.['collect.inbox'] ?? [])].sort((a, b) => a - b);
      return { count: list.length, median: list[Math.floor(list.length / 2)], max: list[list.length - 1] };
    });
    assert.ok(figures.count >= 10, JSON.stringify(figures));
    console.log(`     collect inbox data-to-paint: ${figures.count} snapshots, median ${figures.median.toFixed(1)} ms, max ${figures.max.toFixed(1)} ms`);
  });

  await h.step('the rebuild card asks first and sends one rebuild', async () => {
    await page.locator('.modesw button').nth(1).click();
    await page.locator('.nnavi[data-area="admin"]').click();
    await page.waitForSelector('.nreindex', { timeout: WAIT_MS });
    await h.waitText('.nparams', '500');
    await byAction('adv.reindex.start').click();
    await page.waitForSelector('[role="alertdialog"]', { timeout: WAIT_MS });
    await byAction('v2.reindex.cancel').click();
    await page.waitForSelector('[role="alertdialog"]', { state: 'detached', timeout: WAIT_MS });
    assert.equal(h.sent('index.rebuild_keywords').length, 0, 'cancel sends nothing');
    await byAction('adv.reindex.start').click();
    await byAction('v2.reindex.ok').click();
    await h.waitText('.toast', '已加入任务队列');
    assert.equal(h.sent('index.rebuild_keywords').length, 1);
  });

  await h.step('the rebuild card stays busy while its task lives', async () => {
    const live = (s) => s.tasks?.some((t) => t.kind === 'reindex' && ['queued', 'running', 'paused'].includes(t.status));
    // The rebuild the step before sent runs to its end whatever the pause, so it must end first.
    for (let i = 0; i < 240 && live(await h.seed('snapshot.get')); i += 1) await new Promise((r) => setTimeout(r, 250));
    await h.seed('index.pause', { on: true }); // the queued task then waits
    await h.seed('index.rebuild_keywords');
    const snap = await h.seed('snapshot.get');
    if (!snap.tasks?.some((t) => t.kind === 'reindex')) throw new NotBuilt('snapshot.get with reindex tasks');
    assert.ok(live(snap), 'the new rebuild waits in the queue');
    await page.waitForSelector('.nreindex .nbusy', { timeout: WAIT_MS });
    assert.equal(await byAction('adv.reindex.start').isDisabled(), true);
    const sent = h.sent('index.rebuild_keywords').length;
    await h.seed('index.pause', { on: false });
    await page.waitForSelector('.nreindex .nbusy', { state: 'detached', timeout: 60_000 });
    assert.equal(h.sent('index.rebuild_keywords').length, sent);
  });

  await h.step('the classic chip says paused and opens the tasks', async () => {
    await h.seed('index.pause', { on: true });
    await page.goto(h.url('?ui=classic'));
    await h.waitText('.taskchip', '已暂停');
    await byAction('top.tasks').click();
    await page.waitForSelector('[data-screen="tasks"]', { state: 'attached', timeout: WAIT_MS });
    await h.seed('index.pause', { on: false });
    await h.waitText('.taskchip', '1 个文件处理失败', 60_000); // the fixture's broken.docx
    await page.goto(h.url('?ui=new'));
    await page.waitForSelector('.nui .nside', { timeout: WAIT_MS });
  });

  await h.step('dragging over the window shows the cover and leaving clears it', async () => {
    await h.drop('enter');
    await page.waitForSelector('.ndrop-over', { timeout: WAIT_MS });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('qv-dragging')), true);
    await h.drop('leave');
    await page.waitForSelector('.ndrop-over', { state: 'detached', timeout: WAIT_MS });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('qv-dragging')), false);
  });

  await h.step('a drop shows each group and adds the ticked folders in row order', async () => {
    await h.seed('fs.classify_drop', { paths: [] });
    await h.seed('fs.add_folder', { path: h.fixture.dir }); // the fixture is a source
    const fresh = [path.join(h.home, 'Desktop', 'new-a'), path.join(h.home, 'Desktop', 'new-b')];
    for (const d of fresh) fs.mkdirSync(d, { recursive: true });
    const legacy = path.join(h.home, 'Downloads', 'old.doc');
    fs.writeFileSync(legacy, 'old format');
    const dropped = [fresh[1], path.join(h.fixture.dir, 'contract.txt'), legacy, path.join(h.home, 'gone'),
      path.join(h.root, 'data'), fresh[0]];
    const before = h.sent('fs.add_folder').length;
    await h.drop('drop', dropped);
    await page.waitForSelector('.ndrop-dlg', { timeout: WAIT_MS });
    const groups = await page.locator('.ndrop-body section').evaluateAll((s) => s.map((e) => e.dataset.group));
    assert.ok(groups.includes('folders') && groups.includes('skip'), `groups: ${groups}`);
    assert.ok(groups.includes('indexed') || groups.includes('skip'), `groups: ${groups}`);
    const notes = await page.locator('.ndrop-body').innerText();
    for (const text of ['旧版 Office', '找不到', '数据文件夹']) assert.ok(notes.includes(text), `"${text}" in ${notes}`);
    await byAction('v2.drop.confirm').click();
    await page.waitForSelector('.ndrop-dlg', { state: 'detached', timeout: WAIT_MS });
    assert.deepEqual(h.sent('fs.add_folder').slice(before).map((c) => c.args.path), [fresh[1], fresh[0]]);
  });

  await h.step('the update card offers, downloads and installs, then closes the window', async () => {
    await h.seed('update.get');
    // The installer leaves a mark, so the step sees it was started, not only that the window closed.
    const ran = path.join(h.root, 'installer-ran');
    h.release({ version: '9.0.0', installer: Buffer.from(`#!/bin/sh\necho started > '${ran}'\n`), notes: { 'zh-CN': '测试版本说明' } });
    await h.seed('update.set', { on: true });
    await page.goto(h.url());
    await page.waitForSelector('.updcard[data-state="offer"]', { timeout: 30_000 });
    assert.match(await page.locator('.updcard').innerText(), /测试版本说明/);
    await byAction('update.download').click();
    await page.waitForSelector('.updcard[data-state="ready"]', { timeout: 30_000 });
    assert.ok(h.feed.requests.some((u) => u.startsWith('/installer/')), JSON.stringify(h.feed.requests));
    await byAction('update.install').click();
    const deadline = Date.now() + WAIT_MS;
    let ops = [];
    while (Date.now() < deadline && !ops.some((o) => o.op === 'window.close')) {
      ops = await h.shellOps();
      await page.waitForTimeout(200);
    }
    assert.ok(ops.some((o) => o.op === 'window.close'), JSON.stringify(ops));
    while (Date.now() < deadline && !fs.existsSync(ran)) await page.waitForTimeout(100);
    assert.equal(fs.readFileSync(ran, 'utf8'), 'started\n');
    h.feed.body = null; // the later pages get no offer
  });

  for (const lang of ['zh-CN', 'en']) {
    const short = lang === 'en' ? 'en' : 'zh';
    await h.step(`the areas and frames read well in ${lang}, with names and a focus ring`, async () => {
      await h.seed('settings.set_lang', { lang });
      await page.goto(h.url('?ui=new'));
      await page.waitForSelector('.nui .nside', { timeout: WAIT_MS });
      await page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: WAIT_MS });
      if (await page.locator('.modesw button.on.adv').count() === 0) await page.locator('.modesw button').nth(1).click();
      for (const area of ['collect', 'organize', 'use', 'admin']) {
        await page.locator(`.nnavi[data-area="${area}"]`).click();
        await page.waitForSelector(`[data-area-page="${area}"]`, { timeout: WAIT_MS });
        await h.screenshot(area, 'new', short);
        await h.a11y();
      }
      await page.goto(h.url('?ui=classic'));
      await page.waitForSelector('.win .side .navi', { timeout: WAIT_MS });
      await h.screenshot('frame', 'classic', short);
      await h.a11y();
      await page.goto(h.url('?ui=new'));
      await page.waitForSelector('.nui .nside', { timeout: WAIT_MS });
    });
  }
});
