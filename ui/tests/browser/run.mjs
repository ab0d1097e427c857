// Browser test of the page against the real program through its web shell,
// started by the harness on its own data folder: the page loads without
// console errors, shows both layouts in both languages, follows the language
// setting, and a screenshot of each layout is saved.
// Run: QV_PROGRAM=<program> node tests/browser/run.mjs

import path from 'node:path';
import assert from 'node:assert/strict';
import { runSteps, shotDir, WAIT_MS } from './harness.mjs';

await runSteps('run', async (h) => {
  const { page } = h;
  const text = (sel) => page.locator(sel).first().innerText({ timeout: WAIT_MS });
  const waitText = (sel, want) =>
    page.waitForFunction(
      ([s, w]) => document.querySelector(s)?.textContent?.includes(w),
      [sel, want],
      { timeout: WAIT_MS },
    );

  await h.step('the page shows the first-run frame of the new layout in Chinese', async () => {
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await page.goto(h.url());
    await waitText('.ntop h1', '欢迎使用');
    assert.equal(await page.locator('.nside').count(), 0, 'no left column in first run');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  });

  await h.step('leaving first run brings the left column with the areas', async () => {
    await h.seed('index.add_sources', { candidates: [] });
    await page.waitForSelector('.nside .nnavi', { timeout: WAIT_MS });
    const names = await page.locator('.nnav .nlabel').allInnerTexts();
    assert.deepEqual(names, ['收集', '整理', '使用']);
    assert.match(await text('.ntop h1'), /收集/);
  });

  await h.step('switching the language setting changes the texts', async () => {
    await h.seed('settings.set_lang', { lang: 'en' });
    await waitText('.ntop h1', 'Collect');
    assert.deepEqual(await page.locator('.nnav .nlabel').allInnerTexts(), ['Collect', 'Organize', 'Use']);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    await page.screenshot({ path: path.join(shotDir, 'new-layout-en.png') });
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await waitText('.ntop h1', '收集');
    await page.screenshot({ path: path.join(shotDir, 'new-layout-zh.png') });
  });

  await h.step('the mode switch shows the advanced area and says so', async () => {
    await page.locator('.modesw button').nth(1).click();
    await page.waitForSelector('.nnavi[data-area="admin"]', { timeout: WAIT_MS });
    await page.waitForSelector('.toast', { timeout: WAIT_MS });
    assert.match(await text('.toast'), /高级模式/);
    await page.locator('.modesw button').nth(0).click();
    await page.waitForSelector('.nnavi[data-area="admin"]', { state: 'detached', timeout: WAIT_MS });
  });

  await h.step('Ctrl+K opens search under a back bar', async () => {
    await page.keyboard.press('Control+k');
    await page.waitForSelector('[data-screen="search"]', { state: 'attached', timeout: WAIT_MS });
    assert.match(await text('.nback'), /使用/);
    await page.locator('.nback').click();
    await page.waitForSelector('[data-screen="area:use"]', { state: 'attached', timeout: WAIT_MS });
  });

  await h.step('the classic layout shows its title bar and six pages in both languages', async () => {
    await page.goto(h.url('?ui=classic'));
    await page.waitForSelector('.win .side .navi', { timeout: WAIT_MS });
    assert.deepEqual(await page.locator('.side .navi-name').allInnerTexts(), [
      '主界面', '文件管理', '索引管理', '智能搜索', '任务中心', '系统设置',
    ]);
    await page.screenshot({ path: path.join(shotDir, 'classic-layout-zh.png') });
    await h.seed('settings.set_lang', { lang: 'en' });
    await waitText('.side', 'Settings');
    assert.deepEqual(await page.locator('.side .navi-name').allInnerTexts(), [
      'Home', 'Files', 'Index', 'Search', 'Tasks', 'Settings',
    ]);
    await page.screenshot({ path: path.join(shotDir, 'classic-layout-en.png') });
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await waitText('.side', '系统设置');
  });

  await h.step('screen regions follow the interface language', async () => {
    // Probe elements carry the region classes; the stylesheet alone decides their sizes.
    const measure = () => page.evaluate(() => {
      const probe = document.createElement('div');
      probe.innerHTML = '<div class="set-cols"><nav class="set-nav"></nav><div class="set-body"></div></div>'
        + '<div class="modal savedlg"></div><div class="grow"><i></i><i></i><i></i><i></i></div>';
      probe.style.cssText = 'position:absolute;left:0;top:0;width:1200px;visibility:hidden';
      document.body.append(probe);
      const out = {
        nav: probe.querySelector('.set-nav').getBoundingClientRect().width,
        dialog: probe.querySelector('.modal').getBoundingClientRect().width,
        rowCols: getComputedStyle(probe.querySelector('.grow')).gridTemplateColumns.split(' ').slice(1).join(' '),
      };
      probe.remove();
      return out;
    });
    assert.deepEqual(await measure(), { nav: 190, dialog: 600, rowCols: '260px 110px 110px' });
    await h.seed('settings.set_lang', { lang: 'en' });
    await waitText('.side', 'Settings');
    assert.deepEqual(await measure(), { nav: 224, dialog: 720, rowCols: '230px 100px 160px' });
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await waitText('.side', '系统设置');
  });

  await h.step('the layout choice is kept after a reload without the address parameter', async () => {
    await page.goto(h.url());
    await page.waitForSelector('.win .side', { timeout: WAIT_MS });
    await page.goto(h.url('?ui=new'));
    await page.waitForSelector('.nui .nside', { timeout: WAIT_MS });
  });

  await h.step('the page loads with no console error', async () => {
    assert.deepEqual(h.problems, []);
  });

  await h.step('without the token the page shows only the notice and sends nothing', async () => {
    const sent = [];
    const fresh = await h.context.newPage();
    fresh.on('request', (r) => {
      if (r.url().includes('/qv_call') || r.url().includes('/events')) sent.push(r.url());
    });
    await fresh.goto(h.shell.base);
    await fresh.waitForSelector('main.outside h1', { timeout: WAIT_MS });
    assert.match(await fresh.locator('main.outside h1').innerText(), /无法启动览匣|Cannot start/);
    assert.deepEqual(sent, []);
    await fresh.close();
  });
});
