// Browser steps of the library screens: the files page with its windowed rows,
// detail pane, smart bar and refresh figures, in both layouts and languages.
// Run: QV_PROGRAM=<program> node tests/browser/library.steps.mjs

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { NotBuilt, runSteps, WAIT_MS } from './harness.mjs';

const EVIL = '<img src=x onerror=alert(1)>.txt';

/** Skips a step for a reason other than a missing command. */
class Unavailable extends NotBuilt {
  constructor(reason) {
    super('');
    this.message = reason;
  }
}

await runSteps('library', async (h) => {
  const { page, byAction } = h;
  const dialogs = h.watchDialogs();
  /** Fails the step as "not built" when the page's list command still answers as missing. */
  const needList = async () => {
    const r = await h.command('files.list', { limit: 1, offset: 0, q: '', stateFilter: 'all' });
    if (r?.ok === false && (r.error?.code === 'E_UNAVAILABLE' || r.error?.key === 'err.core.unknownCommand')) throw new NotBuilt('files.list');
  };
  const openFiles = async () => {
    await h.open('?ui=classic');
    await page.locator('[data-page="files"]').click();
    await page.waitForSelector('[data-screen="files"] .page.files', { timeout: WAIT_MS });
  };
  /** Runs `body` with the page in English; Chinese again afterwards, whatever happened. */
  const inEnglish = async (body) => {
    await h.seed('settings.set_lang', { lang: 'en' });
    try {
      await body();
    } finally {
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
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
      await h.folderTilesShown();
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
    // A change to the library while rows are ticked: its refresh waits for them.
    await h.libraryChange();
    await page.waitForTimeout(3500);
    assert.equal(h.sent('files.list').length, before, 'no refresh while rows are ticked');
    await page.locator('.tick-all input').click();
    await page.locator('.tick-all input').click();
    await h.waitText('.files-tool', '勾选文件后可以保存到多个位置');
    await h.waitSent('files.list', before + 1);
  });

  await h.step('files: an open page at rest asks for nothing, and a file added, renamed and removed shows at once', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    await needList();
    await openFiles();
    await page.waitForSelector('.files-rows .frow', { timeout: WAIT_MS });
    const listed = () => h.sent('files.list').length + h.sent('mail.b_state').length;
    // A span is at rest when the library's change mark is the same at both
    // ends: the first such span lets what the page still owed go out, the
    // next must see no request for the file list or the email items at all.
    let quiet = 0;
    for (let spans = 0; quiet < 2; spans += 1) {
      assert.ok(spans < 20, 'the library never came to rest');
      const mark = (await h.seed('snapshot.get')).libraryChange;
      assert.equal(typeof mark, 'number', 'the state carries the library\'s change mark');
      const asked = listed();
      await page.waitForTimeout(7000); // more than two rounds of any refresh on a timer
      if ((await h.seed('snapshot.get')).libraryChange !== mark) {
        quiet = 0;
        continue;
      }
      quiet += 1;
      if (quiet === 2) assert.equal(listed(), asked, 'requests of an open page at rest');
    }
    const file = (n) => path.join(h.fixture.dir, n);
    const row = (n) => page.locator('.files-rows .frow-name', { hasText: n });
    fs.writeFileSync(file('resting-note.txt'), 'written while the page rests\n');
    await row('resting-note').waitFor({ timeout: 60_000 });
    fs.renameSync(file('resting-note.txt'), file('renamed-note.txt'));
    await row('renamed-note').waitFor({ timeout: 60_000 });
    await row('resting-note').waitFor({ state: 'detached', timeout: WAIT_MS });
    fs.rmSync(file('renamed-note.txt'));
    await row('renamed-note').waitFor({ state: 'detached', timeout: 60_000 });
    assert.equal(await page.locator('.files-rows .frow').count(), h.fixture.files.length);
  });

  await h.step('files: the refresh after a change measures data-to-paint of the page (median of 20)', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    await needList();
    await page.evaluate(() => { if (window.__qvPerf) window.__qvPerf['files.list'] = []; });
    for (let n = 1; n <= 20; n += 1) {
      await h.libraryChange();
      await page.waitForFunction((k) => (window.__qvPerf?.['files.list']?.length ?? 0) >= k, n, { timeout: WAIT_MS });
    }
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
    await inEnglish(async () => {
      await openFiles();
      await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT_MS });
      await byAction('smart.new').click();
      await page.waitForSelector('.smartdlg', { timeout: WAIT_MS });
      await page.fill('.smartdlg input[name="name"]', 'Invoices');
      await page.fill('.smartdlg input[name="words"]', 'invoice');
      await page.waitForSelector('.smart-preview [data-preview="answer"]', { timeout: WAIT_MS });
      await h.screenshot('smart-editor', 'classic', 'en');
      await h.a11y('.smartdlg .mh h3');
      await byAction('smart.cancel').click();
      await page.waitForSelector('.smartdlg', { state: 'detached', timeout: WAIT_MS });
    });
  });

  await h.step('files: without the AI engine "Sort for me" offers the install, which sends it once and closes', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    const snap = await h.seed('snapshot.get');
    if (snap.engine?.status !== 'not_installed') throw new NotBuilt('an engine that is not installed');
    await inEnglish(async () => {
      await openFiles();
      await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT_MS });
      await byAction('smart.suggest').click();
      await page.waitForSelector('.sgdlg .sg-notice', { timeout: WAIT_MS });
      await h.screenshot('sort-dialog', 'classic', 'en');
      await byAction('smart.cancel').click();
      await page.waitForSelector('.sgdlg', { state: 'detached', timeout: WAIT_MS });
    });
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

  const toastWith = (text) => h.waitText('.toasts .toast', text);
  const rowOf = (name) => page.locator('.files-rows .frow', { has: page.locator('.frow-name', { hasText: name }) });

  await h.step('files: a file taken out of a smart folder leaves it, is listed as removed and comes back when put back', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    await needList();
    const rule = { words: ['invoice'], onlyName: false, syn: true, exclude: [], exts: [], sources: [], time: null };
    const made = await h.seed('smart.create', { name: 'invoice', color: 'blue', rule });
    const id = made?.id ?? made;
    await openFiles();
    await page.locator(`[data-smart-id="${id}"]`).click();
    await rowOf('invoice.md').waitFor({ timeout: WAIT_MS });
    await rowOf('invoice.md').locator('[data-action="smart.exclude"]').click();
    await toastWith('《invoice.md》不再放进“invoice”，文件本身没动。');
    await rowOf('invoice.md').waitFor({ state: 'detached', timeout: WAIT_MS });
    await h.waitText('.smartbar', '移出 1 个');
    assert.deepEqual(h.sent('smart.exclude').at(-1)?.args, { id, fileId: await fileIdOf('invoice.md') });
    const out = page.locator('.files-excluded');
    await out.locator('summary').click();
    await h.waitText('.files-excluded summary', '移出的文件（1）');
    assert.equal(await out.locator('.frow').count(), 1);
    assert.match(await out.locator('.frow').innerText(), /invoice\.md/);
    await out.locator('[data-action="smart.unexclude"]').click();
    await rowOf('invoice.md').waitFor({ timeout: WAIT_MS });
    await out.waitFor({ state: 'detached', timeout: WAIT_MS });
    assert.equal(await page.locator('.smartbar').innerText().then((x) => x.includes('移出')), false);
    await h.seed('smart.delete', { id });
  });

  /** The id of a fixture file by its full name, as the back end lists it. */
  async function fileIdOf(full) {
    const r = await h.seed('files.list', { limit: 100, offset: 0, q: '', stateFilter: 'all' });
    const f = r.items.find((x) => (x.ext ? `${x.name}.${x.ext}` : x.name) === full);
    assert.ok(f, `${full} is not listed`);
    return f.id;
  }

  await h.step('home: the unreadable file counts as needing attention, and its tile lists only that file', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    await needList();
    await h.open('?ui=classic');
    await page.waitForSelector('[data-screen="home"] .page.home', { timeout: WAIT_MS });
    await page.waitForFunction(() => document.querySelector('[data-filter="attention"] .hstat-v')?.textContent === '1', null, { timeout: 60_000 });
    await h.waitText('[data-filter="attention"]', '需要留意');
    const before = h.sent('files.list').length;
    await page.locator('[data-filter="attention"]').click();
    await page.waitForSelector('[data-screen="files"] .page.files', { timeout: WAIT_MS });
    await page.waitForFunction(() => document.querySelectorAll('.files-rows .frow').length === 1, null, { timeout: WAIT_MS });
    assert.deepEqual(await page.locator('.files-rows .frow-name').allInnerTexts(), ['broken.docx']);
    await h.libraryChange();
    await h.waitSent('files.list', before + 2, WAIT_MS); // the first page and the change's refresh
    const sent = h.sent('files.list').slice(before);
    assert.deepEqual(sent.map((c) => c.args.stateFilter), sent.map(() => 'attention'));
  });

  await h.step('files: advanced mode shows the index info, read again when the file\'s state changes', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    await needList();
    await page.evaluate(() => localStorage.setItem('qv.mode', 'advanced'));
    try {
      await openFiles();
      await rowOf('broken.docx').locator('[data-action="files.open"]').click();
      const block = page.locator('.fd [data-testid="file-index-info"]');
      await h.waitText('.fd [data-testid="file-index-info"]', '已记录 0 个片段');
      const id = await page.locator('.fd').getAttribute('data-file-id');
      const asked = () => h.sent('files.index_info').filter((c) => c.args.id === id).length;
      const before = asked();
      // The file is mended in place; the watcher reads it again and its state moves on.
      fs.copyFileSync(path.join(h.fixture.dir, 'report.docx'), path.join(h.fixture.dir, 'broken.docx'));
      await page.waitForFunction(() => ['可关键词搜索', '可按意思搜索'].includes(document.querySelector('.fd-head .pill')?.textContent ?? ''),
        null, { timeout: 60_000 });
      await h.waitText('.fd [data-testid="file-index-info"]', '已记录 1 个片段');
      assert.ok(asked() > before, 'the index info is read again');
      assert.equal(await block.locator('dd[style*="c-bad"]').count(), 0, 'the failed read\'s error is gone');
    } finally {
      await page.evaluate(() => localStorage.setItem('qv.mode', 'simple'));
    }
  });

  await h.step('files: two ticked files are saved to a folder location and the copies match byte for byte', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    await needList();
    const usb = fs.mkdtempSync(path.join(h.root, 'usb-'));
    const loc = await h.seed('storage.add_removable', { path: usb });
    const locId = loc?.id ?? loc;
    await openFiles();
    for (const name of ['contract.txt', 'invoice.md']) await rowOf(name).locator('.frow-tick').check();
    await page.locator('.files-tool [data-action="files.save_to"]').click();
    await page.waitForSelector('.savedlg', { timeout: WAIT_MS });
    // only the new location: a default one ticked from the start is cleared
    for (const box of await page.locator('.savedlg .save-loc input[data-action="save.toggle"]:checked').all()) await box.uncheck();
    await page.locator(`.savedlg [data-location-id="${locId}"] input[data-action="save.toggle"]`).check();
    await h.waitText('.savedlg .save-sum', '共 2 份');
    const asked = h.sent('files.save_copies').length;
    await byAction('save.confirm').click();
    await page.waitForSelector('.savedlg', { state: 'detached', timeout: WAIT_MS });
    await h.waitSent('files.save_copies', asked + 1);
    assert.deepEqual(h.sent('files.save_copies').at(-1).args.locationIds, [locId]);
    for (const name of ['contract.txt', 'invoice.md']) {
      await rowOf(name).locator('[data-action="files.open"]').click();
      const copy = page.locator(`.fd .fd-loc.copy[data-copy-status="saved"]`);
      await copy.waitFor({ timeout: 60_000 });
      await h.waitText('.fd .fd-loc.copy .fd-copy-st', '已保存');
      const dest = await copy.locator('.fd-path').innerText();
      assert.ok(dest.startsWith(usb), `copy path ${dest}`);
      assert.ok(fs.readFileSync(dest).equals(fs.readFileSync(path.join(h.fixture.dir, name))), `${name} copied byte for byte`);
    }
  });

  await h.step('files: with the AI engine ready "Sort for me" asks for groups at once and reads well in both languages', async () => {
    if (!ready) throw new NotBuilt('fs.add_folder');
    // The install asked for by the earlier step runs from the offline kit beside the program.
    const deadline = Date.now() + 180_000;
    let engine = {};
    while (Date.now() < deadline) {
      engine = (await h.seed('snapshot.get')).engine ?? {};
      if (engine.status === 'ready' || (engine.status === 'not_installed' && engine.error)) break;
      await page.waitForTimeout(1000);
    }
    if (engine.status !== 'ready') throw new Unavailable(`the AI engine is ${engine.status ?? 'unknown'}${engine.error ? `: ${JSON.stringify(engine.error)}` : ''}`);
    // Groups need the meaning of every readable file.
    const readable = h.fixture.files.length - 1;
    while ((await h.seed('snapshot.get')).fileSummary?.semantic < readable) {
      if (Date.now() > deadline) throw new Error(`fewer than ${readable} files searchable by meaning in time`);
      await page.waitForTimeout(1000);
    }
    for (const lang of ['en', 'zh-CN']) {
      await h.seed('settings.set_lang', { lang });
      await openFiles();
      await page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: WAIT_MS });
      const asked = h.sent('smart.suggest').length;
      await byAction('smart.suggest').click();
      await page.waitForSelector('.sgdlg', { timeout: WAIT_MS });
      await h.waitSent('smart.suggest', asked + 1);
      assert.deepEqual(h.sent('smart.suggest').at(-1).args, { level: 'medium' });
      await page.waitForSelector('.sgdlg .sg-body, .sgdlg .err', { timeout: 60_000 });
      assert.equal(await page.locator('.sgdlg .err').count(), 0, await page.locator('.sgdlg').innerText());
      assert.equal(await page.locator('.sgdlg .sg-notice').count(), 0, 'no install notice with the engine ready');
      await h.screenshot('sort-dialog-ready', 'classic', lang === 'en' ? 'en' : 'zh');
      await h.a11y('.sgdlg .mh h3');
      if (await page.locator('.sgdlg').count() > 0) await byAction('smart.cancel').click();
      await page.waitForSelector('.sgdlg', { state: 'detached', timeout: WAIT_MS });
    }
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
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
    for (const end = Date.now() + WAIT_MS; (await pickers()) === before;) {
      assert.ok(Date.now() < end, 'the picker did not open');
      await page.waitForTimeout(100);
    }
    // a second picker would come within moments of the first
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

  await h.step('files: the saved note is listed as a note, and "edit note" opens it filled', async () => {
    if (h.sent('note.save').length === 0) throw new NotBuilt('note.save');
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await openFiles();
    const row = rowOf('电话表');
    await row.waitFor({ timeout: 60_000 });
    await row.locator('.chip', { hasText: '笔记' }).waitFor({ timeout: WAIT_MS });
    await row.locator('[data-action="files.open"]').click();
    await h.waitText('.fd-name', '电话表');
    await byAction('files.edit_note').click();
    await page.waitForSelector('.notedlg', { timeout: WAIT_MS });
    await page.waitForFunction(() => document.querySelector('[data-field="note-title"]')?.value === '电话表'
      && document.querySelector('[data-field="note-body"]')?.value === 'call Alice 555', null, { timeout: WAIT_MS });
    await byAction('note.cancel').click();
    await page.waitForSelector('.notedlg', { state: 'detached', timeout: WAIT_MS });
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
