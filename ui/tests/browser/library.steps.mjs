// Browser steps of the library screens: the files page with its windowed rows,
// detail pane, smart bar and refresh figures, in both layouts and languages.
// Run: QV_PROGRAM=<program> node tests/browser/library.steps.mjs

import assert from 'node:assert/strict';
import { NotBuilt, runSteps, WAIT_MS } from './harness.mjs';

const EVIL = '<img src=x onerror=alert(1)>.txt';

await runSteps('library', async (h) => {
  const { page, byAction } = h;
  const dialogs = h.watchDialogs();
  /** Fails the step as "not built" when the page's list command still answers as missing. */
  const needList = async () => {
    const r = await h.command('files.list', { limit: 1, offset: 0, q: '', stateFilter: 'all' });
    if (r?.ok === false && (r.error?.code === 'E_UNAVAILABLE' || r.error?.key === 'err.core.unknownCommand')) throw new NotBuilt('files.list');
  };
  const openFiles = async () => {
    await page.goto(h.url('?ui=classic'));
    await page.locator('[data-page="files"]').click();
    await page.waitForSelector('[data-screen="files"] .page.files', { timeout: WAIT_MS });
  };
  let ready = false;

  await h.step('first run: the wizard reads well in both languages and adds the browsed folder with every rule', async () => {
    const wizardStep = (s) => page.waitForSelector(`.fr[data-step="${s}"]`, { timeout: WAIT_MS });
    for (const lang of ['en', 'zh-CN']) {
      const short = lang === 'en' ? 'en' : 'zh';
      await h.seed('settings.set_lang', { lang });
      await h.open('?ui=classic');
      await page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: WAIT_MS });
      await wizardStep('welcome');
      if (lang === 'zh-CN') await h.waitText('[data-action="onboard.start"]', '开始：选择要管理的文件夹');
      await h.screenshot('onboarding-welcome', 'classic', short);
      await h.a11y();
      await byAction('onboard.start').click();
      await wizardStep('folders');
      await h.screenshot('onboarding-folders', 'classic', short);
      await h.a11y();
      if (lang === 'en') {
        await byAction('onboard.next').click();
        await wizardStep('rules');
        await h.screenshot('onboarding-rules', 'classic', short);
        await h.a11y();
      }
    }
    for (let on = page.locator('.folder.on[data-action="onboard.toggle_folder"]'); await on.count() > 0;) await on.first().click();
    assert.equal(await byAction('onboard.next').isDisabled(), true, 'nothing ticked, no next step');
    await h.pick(h.fixture.dir);
    await byAction('onboard.browse').click();
    const tile = page.locator('.folder.on[data-action="onboard.toggle_folder"]');
    await page.waitForFunction(() => document.querySelector('.folder.on .fname')?.textContent === 'fixture', null, { timeout: WAIT_MS });
    await h.waitText('.folder.on .est', `约 ${h.fixture.files.length} 个文件`);
    assert.equal(await tile.count(), 1);
    await byAction('onboard.next').click();
    await wizardStep('rules');
    await h.screenshot('onboarding-rules', 'classic', 'zh');
    const steps = await page.locator('.fr-step').evaluateAll((s) => s.map((e) => e.className));
    assert.deepEqual(steps, ['fr-step done', 'fr-step done', 'fr-step on']);
    await byAction('onboard.finish').click();
    await h.waitSent('index.add_sources', 1);
    const { args } = h.sent('index.add_sources').at(-1);
    assert.deepEqual(args.candidates.map((c) => c.path), [h.fixture.dir]);
    assert.deepEqual(args.rules, { docs: true, office: true, images: true, skipHidden: true, skipDev: true, skipSystem: true, skipLarge: true });
    await page.waitForSelector('[data-screen="home"] .page.home', { timeout: WAIT_MS });
    ready = true;
    await h.waitText('[data-action="home.source"]', `正常 · ${h.fixture.files.length} 个文件`, 60_000);
    // every fixture file but the broken one can be searched by keyword
    await page.waitForFunction((n) => document.querySelector('[data-filter="content"] .hstat-v')?.textContent === String(n),
      h.fixture.files.length - 1, { timeout: 60_000 });
  });

  await h.step('setup: the fixture folder is in the library', async () => {
    if (ready) return;
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await page.goto(h.url());
    await h.seed('index.add_sources', { candidates: [] });
    await h.seed('fs.add_folder', { path: h.fixture.dir });
    ready = true;
  });

  await h.step('files: every fixture file is listed once, hostile names stay text, the detail pane follows the click', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    await needList();
    await openFiles();
    await page.waitForFunction((n) => document.querySelectorAll('.files-rows .frow').length === n, h.fixture.files.length,
      { timeout: 60_000 });
    const names = await page.locator('.files-rows .frow-name').allInnerTexts();
    assert.equal(new Set(names).size, names.length, `rows listed twice: ${names}`);
    assert.ok(names.some((n) => n.startsWith(EVIL)), `rows: ${names}`);
    await page.locator('.frow', { hasText: EVIL }).locator('[data-action="files.open"]').click();
    await h.waitText('.fd-name', EVIL);
    assert.equal(await page.locator('.files-rows img, .fd img').count(), 0);
    assert.deepEqual(dialogs, []);
  });

  await h.step('files: ticking freezes the list and "save to" counts only ticked rows', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    await needList();
    await page.locator('.files-rows .frow-tick').nth(0).check();
    await page.locator('.files-rows .frow-tick').nth(1).check();
    await h.waitText('.files-tool', '已选 2 个');
    const before = h.sent('files.list').length;
    await page.waitForTimeout(3500);
    assert.equal(h.sent('files.list').length, before, 'no refresh while rows are ticked');
    await page.locator('.tick-all input').click();
    await page.locator('.tick-all input').click();
    await h.waitText('.files-tool', '勾选文件后可以保存到多个位置');
  });

  await h.step('files: the 3 s refresh measures data-to-paint of the page (median of 20)', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    await needList();
    await page.evaluate(() => { if (window.__qvPerf) window.__qvPerf['files.list'] = []; });
    await page.waitForFunction(() => (window.__qvPerf?.['files.list']?.length ?? 0) >= 20, null, { timeout: 90_000 });
    const f = await page.evaluate(() => {
      const list = [...window.__qvPerf['files.list']].sort((a, b) => a - b);
      return { count: list.length, median: list[Math.floor(list.length / 2)], max: list[list.length - 1] };
    });
    console.log(`     files list data-to-paint: ${f.count} refreshes, median ${f.median.toFixed(1)} ms, max ${f.max.toFixed(1)} ms`);
  });

  await h.step('files: a smart folder moves down with all ids and is deleted without touching files', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    await needList();
    const rule = (w) => ({ words: [w], onlyName: false, syn: true, exclude: [], exts: [], sources: [], time: null });
    const a = await h.seed('smart.create', { name: 'A', color: 'blue', rule: rule('invoice') });
    const b = await h.seed('smart.create', { name: 'B', color: 'green', rule: rule('contract') });
    const idA = a?.id ?? a;
    const idB = b?.id ?? b;
    await openFiles();
    await page.locator(`[data-smart-id="${idA}"]`).click();
    await h.waitText('.smartbar', 'A');
    // The library starts with a preset folder; the move sends every id, A and B swapped.
    const ids = (await h.seed('snapshot.get')).smart.map((f) => f.id);
    assert.deepEqual(ids.slice(-2), [idA, idB]);
    const before = h.sent('smart.reorder').length;
    await byAction('smart.menu').click();
    await page.locator('.menu [data-action="smart.move"]').nth(1).click();
    await h.waitSent('smart.reorder', before + 1);
    assert.deepEqual(h.sent('smart.reorder').at(-1)?.args, { ids: [...ids.slice(0, -2), idB, idA] });
    if (await page.locator('.menu').count() === 0) await byAction('smart.menu').click(); // a move leaves the menu open
    await page.locator('.menu [data-action="smart.delete"]').click();
    await h.waitText('.menu', '只删“A”这张清单，里面的文件一个都不会删。确定吗？');
    await page.locator('.menu [data-action="smart.delete"]').click();
    await h.waitText('.toasts, .toast, body', '已删除智能文件夹“A”');
    await page.waitForSelector('.side-item.on >> text=全部', { timeout: WAIT_MS });
    await page.waitForFunction((n) => document.querySelectorAll('.files-rows .frow').length === n, h.fixture.files.length,
      { timeout: WAIT_MS });
  });

  await h.step('files: the smart-folder editor sends nothing without a condition or under a taken name', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    await needList();
    await openFiles();
    const created = h.sent('smart.create').length;
    await byAction('smart.new').click();
    await page.waitForSelector('.smartdlg', { timeout: WAIT_MS });
    await page.fill('.smartdlg input[name="name"]', '草稿单');
    await page.fill('.smartdlg input[name="exclude"]', '草稿');
    await h.waitText('.smart-preview', '写一个条件，这里马上告诉你有多少个文件符合。');
    await byAction('smart.save').click();
    await h.waitText('.smartdlg .err', '至少设一个条件：有这些词、文件类型、来源文件夹或时间');
    // the preset folder's name with a word: the preview answers, the name is refused
    await page.fill('.smartdlg input[name="name"]', '最近 7 天新加入');
    await page.fill('.smartdlg input[name="words"]', 'invoice');
    await h.waitText('.smart-preview', '个文件符合');
    await byAction('smart.save').click();
    await h.waitText('.smartdlg .err', '已经有一个叫「最近 7 天新加入」的智能文件夹了，换个名字吧');
    assert.equal(h.sent('smart.create').length, created, 'nothing sent');
    await h.screenshot('smart-editor', 'classic', 'zh');
    await h.a11y('.smartdlg .mh h3');
    await byAction('smart.cancel').click();
    await page.waitForSelector('.smartdlg', { state: 'detached', timeout: WAIT_MS });
  });

  await h.step('files: without the AI engine "Sort for me" offers the install, which sends it once and closes', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    const snap = await h.seed('snapshot.get');
    if (snap.engine?.status !== 'not_installed') throw new NotBuilt('an engine that is not installed');
    await openFiles();
    await byAction('smart.suggest').click();
    await page.waitForSelector('.sgdlg', { timeout: WAIT_MS });
    await h.waitText('.sgdlg', '要先安装 AI 引擎');
    assert.equal(h.sent('smart.suggest').length, 0, 'no suggestions are asked without the engine');
    await h.screenshot('sort-dialog', 'classic', 'zh');
    await h.a11y('.sgdlg .mh h3');
    const before = h.sent('engine.install').length;
    await byAction('smart.suggest_install').click();
    await page.waitForSelector('.sgdlg', { state: 'detached', timeout: WAIT_MS });
    await h.waitSent('engine.install', before + 1);
  });

  await h.step('home: "add folder" opens the index page once, and home reads well in both languages', async () => {
    for (const lang of ['zh-CN', 'en']) {
      await h.seed('settings.set_lang', { lang });
      await h.open('?ui=classic');
      await page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: WAIT_MS });
      await page.waitForSelector('[data-screen="home"] .page.home', { timeout: WAIT_MS });
      await h.screenshot('home', 'classic', lang === 'en' ? 'en' : 'zh');
      await h.a11y();
    }
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await h.open('?ui=classic');
    await page.waitForSelector('[data-screen="home"] .page.home', { timeout: WAIT_MS });
    const pickers = async () => (await h.shellOps()).filter((o) => o.op === 'dialog.open').length;
    const before = await pickers();
    await h.pick(null); // the picker is cancelled
    await byAction('home.add_folder').click();
    await page.waitForSelector('[data-screen="index"] .page.indexp', { timeout: WAIT_MS });
    await page.waitForTimeout(1000);
    assert.equal(await pickers(), before + 1, 'the picker opens once');
    await page.locator('[data-page="home"]').click();
    await page.locator('[data-page="index"]').click();
    await page.waitForSelector('[data-screen="index"] .page.indexp', { timeout: WAIT_MS });
    await page.waitForTimeout(1000);
    assert.equal(await pickers(), before + 1, 'coming back without the flag opens no picker');
  });

  await h.step('index: "remove" asks first and sends one removal; the page reads well in both languages and layouts', async () => {
    for (const lang of ['zh-CN', 'en']) {
      const short = lang === 'en' ? 'en' : 'zh';
      await h.seed('settings.set_lang', { lang });
      await page.goto(h.url('?ui=classic'));
      await page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: WAIT_MS });
      await page.locator('[data-page="index"]').click();
      await page.waitForSelector('[data-screen="index"] .page.indexp', { timeout: WAIT_MS });
      await h.screenshot('index', 'classic', short);
      await h.a11y();
      await page.goto(h.url('?ui=new'));
      await page.waitForSelector('.nui .nside', { timeout: WAIT_MS });
      await page.locator('.nnavi[data-area="collect"]').click();
      await page.locator('.ncard', { hasText: lang === 'en' ? 'Folders' : '文件夹' }).first().click();
      await page.waitForSelector('[data-screen="index"] .page.indexp', { timeout: WAIT_MS });
      await h.screenshot('index', 'new', short);
      await h.a11y();
    }
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    if (!ready) throw new NotBuilt('fs.add_folder');
    await page.goto(h.url('?ui=classic'));
    await page.locator('[data-page="index"]').click();
    await page.waitForSelector('.fcard[data-source-id]', { timeout: WAIT_MS });
    await byAction('index.remove').first().click();
    await page.locator('.iconfirm .btn.danger').click();
    await page.waitForSelector('.fcard[data-source-id]', { state: 'detached', timeout: WAIT_MS });
    assert.equal(h.sent('index.remove_source').length, 1);
  });

  await h.step('note: the quick note opens empty, saves and closes', async () => {
    const probe = await h.command('note.get', { id: '' });
    if (probe?.ok === false && (probe.error?.code === 'E_UNAVAILABLE' || probe.error?.key === 'err.core.unknownCommand')) throw new NotBuilt('note.save');
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await page.goto(h.url('?ui=classic'));
    await byAction('top.note').click();
    await page.waitForSelector('.notedlg', { timeout: WAIT_MS });
    assert.ok(await byAction('note.save').isDisabled(), 'an empty note cannot be saved');
    await page.locator('[data-field="note-title"]').fill('电话表');
    await page.locator('[data-field="note-body"]').fill('call Alice 555');
    await byAction('note.save').click();
    await page.waitForSelector('.notedlg', { state: 'detached', timeout: WAIT_MS });
    assert.deepEqual(h.sent('note.save').at(-1)?.args, { id: '', title: '电话表', body: 'call Alice 555' });
  });

  for (const lang of ['zh-CN', 'en']) {
    const short = lang === 'en' ? 'en' : 'zh';
    await h.step(`the note dialog reads well in ${lang}`, async () => {
      await h.seed('settings.set_lang', { lang });
      await page.goto(h.url('?ui=classic'));
      await page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: WAIT_MS });
      await byAction('top.note').click();
      await page.waitForSelector('.notedlg', { timeout: WAIT_MS });
      await page.locator('[data-field="note-title"]').fill(lang === 'en' ? 'Phone list' : '电话表');
      await h.screenshot('note', 'classic', short);
      await h.a11y(); // its click beside the dialog closes it, as a backdrop click should
      await page.waitForSelector('.notedlg', { state: 'detached', timeout: WAIT_MS });
    });
  }

  for (const lang of ['zh-CN', 'en']) {
    const short = lang === 'en' ? 'en' : 'zh';
    await h.step(`files reads well in ${lang} in both layouts, with names and a focus ring`, async () => {
      await h.seed('settings.set_lang', { lang });
      await openFiles();
      await page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: WAIT_MS });
      // rows when the library lists files, else the empty or error state: never a blank page
      await page.waitForSelector('.files-rows .frow, .files-main .err, .files-main > p.muted', { timeout: 60_000 });
      await h.screenshot('files', 'classic', short);
      await h.a11y();
      await page.goto(h.url('?ui=new'));
      await page.waitForSelector('.nui .nside', { timeout: WAIT_MS });
      await page.locator('.nnavi[data-area="collect"]').click();
      await byAction('v2.all_files').first().click();
      await page.waitForSelector('[data-screen="files"] .page.files', { timeout: WAIT_MS });
      await page.waitForSelector('.files-rows .frow, .files-main .err, .files-main > p.muted', { timeout: 60_000 });
      await h.screenshot('files', 'new', short);
      await h.a11y();
    });
  }
});
