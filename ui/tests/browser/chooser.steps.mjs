// Browser steps of the folder chooser the page shows in a browser, where the
// program has no window and no folder dialog of its own: every "choose a
// folder" opens it, it starts at the home folder, lists folders only, explains
// a path that is not a folder, and hands back the chosen path. Both languages.
// Run: QV_PROGRAM=<program> node tests/browser/chooser.steps.mjs

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { runSteps, WAIT_MS } from './harness.mjs';

await runSteps('chooser', async (h) => {
  const { page, byAction } = h;
  const chooser = '[data-dialog="folder-chooser"]';
  const inChooser = (action) => page.locator(`${chooser} [data-action="${action}"]`);
  const names = () => page.locator(`${chooser} [data-action="chooser.open"] .chooser-name`).allInnerTexts();
  const showing = (folder) => page.waitForFunction(([s, p]) => document.querySelector(`${s} [data-field="chooser-path"]`)?.value === p,
    [chooser, folder], { timeout: WAIT_MS });
  const closed = () => page.waitForSelector(chooser, { state: 'detached', timeout: WAIT_MS });
  const typePath = async (p) => {
    await page.locator(`${chooser} [data-field="chooser-path"]`).fill(p);
    await page.locator(`${chooser} [data-field="chooser-path"]`).press('Enter');
  };
  const projects = path.join(h.home, 'Projects');
  const contract = path.join(projects, '合同 2026');
  const notes = path.join(h.home, 'notes.txt');
  fs.mkdirSync(contract, { recursive: true });
  fs.writeFileSync(notes, 'words a folder listing never shows');

  await h.step('first run: "browse" opens the chooser at home; a wrong path is explained; the chosen folder becomes a tile', async () => {
    for (const lang of ['en', 'zh-CN']) {
      await h.seed('settings.set_lang', { lang });
      await h.open('?ui=classic');
      await page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: WAIT_MS });
      await page.waitForSelector('.fr[data-step="welcome"]', { timeout: WAIT_MS });
      await byAction('onboard.start').click();
      await page.waitForSelector('.fr[data-step="folders"]', { timeout: WAIT_MS });
      const tiles = await h.folderTilesShown();
      await byAction('onboard.browse').click();
      await page.waitForSelector(chooser, { timeout: WAIT_MS });
      await showing(h.home);
      // folders only: no file, no hidden folder
      assert.deepEqual(await names(), ['Desktop', 'Documents', 'Downloads', 'Projects']);
      if (lang === 'en') {
        assert.equal(await inChooser('chooser.choose').innerText(), 'Choose this folder');
        await h.screenshot('folder-chooser', 'classic', 'en');
        await h.a11y(`${chooser} .mh h3`);
        await typePath(notes);
        await h.waitText(`${chooser} .err`, `Not a folder: ${notes}`);
        await typePath('/qv-no-such-folder');
        await h.waitText(`${chooser} .err`, 'Folder not found: /qv-no-such-folder');
        // a failed path keeps the last listing
        assert.deepEqual(await names(), ['Desktop', 'Documents', 'Downloads', 'Projects']);
        await inChooser('chooser.cancel').click();
        await closed();
        assert.equal(await page.locator('[data-action="onboard.toggle_folder"]').count(), tiles, 'a cancelled chooser adds no tile');
      } else {
        assert.equal(await inChooser('chooser.choose').innerText(), '选择这个文件夹');
        await h.screenshot('folder-chooser', 'classic', 'zh');
        await page.locator(`${chooser} [data-action="chooser.open"]`, { hasText: 'Projects' }).click();
        await showing(projects);
        assert.deepEqual(await names(), ['合同 2026']);
        await page.locator(`${chooser} [data-action="chooser.open"]`, { hasText: '合同 2026' }).click();
        await showing(contract);
        await h.waitText(`${chooser} .chooser-note`, '这里没有子文件夹');
        await inChooser('chooser.up').click();
        await showing(projects);
        await inChooser('chooser.choose').click();
        await closed();
        await page.waitForFunction(() => [...document.querySelectorAll('.folder.on .fname')].some((e) => e.textContent === 'Projects'),
          null, { timeout: WAIT_MS });
        await h.waitSent('fs.estimate', 1);
        assert.deepEqual(h.sent('fs.estimate').at(-1).args, { path: projects });
      }
    }
  });

  await h.step('index page: "add folder" adds the typed folder; the drop zone\'s "choose folder" opens it too and Escape adds nothing', async () => {
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await h.seed('index.add_sources', { candidates: [] });
    await h.open('?ui=classic');
    await page.locator('[data-page="index"]').click();
    await page.waitForSelector('[data-screen="index"] .page.indexp', { timeout: WAIT_MS });
    const adds = h.sent('fs.add_folder').length;
    // The home folder's listing is held back until the person has typed a
    // path: when it arrives it must not overwrite what they typed.
    let release;
    const held = new Promise((r) => { release = r; });
    let holding = true;
    const shellOps = (u) => u.pathname === '/shell_op';
    await page.route(shellOps, async (route) => {
      if (holding && /dialog\.list_folders/.test(route.request().postData() ?? '')) {
        holding = false;
        await held;
      }
      await route.continue();
    });
    await byAction('index.add_folder').click();
    await page.waitForSelector(`${chooser}[aria-label="选择要收录的文件夹"]`, { timeout: WAIT_MS });
    await page.locator(`${chooser} [data-field="chooser-path"]`).fill('~/Documents/fixture/');
    release();
    await page.waitForSelector(`${chooser} [data-action="chooser.open"]`, { timeout: WAIT_MS });
    await page.unroute(shellOps);
    assert.equal(await page.locator(`${chooser} [data-field="chooser-path"]`).inputValue(), '~/Documents/fixture/');
    await inChooser('chooser.choose').click();
    await closed();
    await h.waitSent('fs.add_folder', adds + 1);
    assert.deepEqual(h.sent('fs.add_folder').at(-1).args, { path: h.fixture.dir });

    await h.open('?ui=new');
    await page.waitForSelector('.nui .nside', { timeout: WAIT_MS });
    await page.locator('.nnavi[data-area="collect"]').click();
    await byAction('v2.drop').click();
    await page.waitForSelector(chooser, { timeout: WAIT_MS });
    await showing(h.home);
    await page.keyboard.press('Escape');
    await closed();
    await page.waitForTimeout(500);
    assert.equal(h.sent('fs.add_folder').length, adds + 1, 'a cancelled chooser adds nothing');
  });

  await h.step('the chooser keeps Tab inside it and gives the focus back to "add folder" on Escape', async () => {
    await h.seed('settings.set_lang', { lang: 'en' });
    try {
      await h.open('?ui=classic');
      await page.locator('[data-page="index"]').click();
      await page.waitForSelector('[data-screen="index"] .page.indexp', { timeout: WAIT_MS });
      const adds = h.sent('fs.add_folder').length;
      await byAction('index.add_folder').focus();
      await page.keyboard.press('Enter');
      await page.waitForSelector(chooser, { timeout: WAIT_MS });
      await showing(h.home);
      await page.waitForSelector(`${chooser} [data-action="chooser.choose"]:not([disabled])`, { timeout: WAIT_MS });
      // From the last control, on round the dialog and back, forward and backward.
      await inChooser('chooser.choose').focus();
      const focused = () => page.evaluate((s) => {
        const e = document.activeElement;
        return { inside: Boolean(e && document.querySelector(s)?.contains(e)), what: e ? `${e.tagName}.${e.getAttribute('data-action') ?? e.className}` : 'none' };
      }, chooser);
      await page.keyboard.press('Tab');
      let at = await focused();
      assert.ok(at.inside, `Tab from "Choose" went to ${at.what}`);
      for (let i = 0; i < 3; i += 1) {
        await page.keyboard.press('Shift+Tab');
        at = await focused();
        assert.ok(at.inside, `Shift+Tab went to ${at.what}`);
      }
      await page.keyboard.press('Escape');
      await closed();
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-action') === 'index.add_folder', null, { timeout: WAIT_MS })
        .catch(async () => assert.fail(`after Escape the focus is on ${(await focused()).what}`));
      assert.equal(h.sent('fs.add_folder').length, adds, 'Escape adds nothing');
    } finally {
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  });

  await h.step('settings: "add USB drive" picks a folder through the chooser under its own title', async () => {
    const stick = path.join(h.home, 'usb-stick');
    fs.mkdirSync(stick, { recursive: true });
    await h.open('?ui=classic');
    await page.locator('[data-page="settings"]').click();
    await page.waitForSelector('[data-section="storage"]', { timeout: WAIT_MS });
    await byAction('storage.add_usb').click();
    await page.waitForSelector(`${chooser}[aria-label="选择 U 盘、移动硬盘或文件夹"]`, { timeout: WAIT_MS });
    await page.locator(`${chooser} [data-action="chooser.open"]`, { hasText: 'usb-stick' }).click();
    await showing(stick);
    await inChooser('chooser.choose').click();
    await closed();
    await h.waitText('.stor', stick);
  });
});
