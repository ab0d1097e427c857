// Browser steps of the page's everyday habits, in both layouts and both
// languages: the layout switch reloads, the search box has the keys, a double
// click opens a hit or a file, Esc and Tab in dialogs, failure reasons and the
// OCR line in the interface language, English navigation that never wraps,
// a few screens' layout, no window buttons in a browser tab, and a program
// that stops or restarts under an open tab.
// Run: QV_PROGRAM=<program> node tests/browser/habits.steps.mjs

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { NotBuilt, runSteps, WAIT_MS } from './harness.mjs';

const INDEX_MS = 90_000;
const LAYOUTS = ['classic', 'new'];
const LANGS = ['zh-CN', 'en'];
const CJK = /[\u3400-\u9fff]/u;

await runSteps('habits', async (h) => {
  const { page } = h;
  // QV_STEPS=<regular expression>: only the steps whose title matches, and the setup
  const only = process.env.QV_STEPS ? new RegExp(process.env.QV_STEPS) : null;
  const step = h.step;
  h.step = (title, fn) => (!only || title.startsWith('setup') || only.test(title) ? step(title, fn) : undefined);
  let ready = false;
  const need = () => { if (!ready) throw new NotBuilt('fs.add_folder'); };
  const lang = async (l) => {
    await h.seed('settings.set_lang', { lang: l });
    await page.waitForFunction((want) => document.documentElement.lang === want, l, { timeout: WAIT_MS }).catch(() => {});
  };
  /** The page afresh in one layout, language set first. */
  const fresh = async (layout, l = 'zh-CN') => {
    await h.seed('settings.set_lang', { lang: l });
    await h.open(`?ui=${layout}`);
    await page.waitForFunction((want) => document.documentElement.lang === want, l, { timeout: WAIT_MS }).catch(async (e) => {
      console.log('DEBUG', page.url(), await page.evaluate(() => [document.documentElement.lang, document.body.innerText.slice(0, 300)]));
      throw e;
    });
  };
  const search = async (q) => {
    await page.keyboard.press('Control+k');
    await page.waitForSelector('[data-screen="search"] .sinput', { timeout: WAIT_MS });
    await page.locator('.sinput').fill(q);
    await page.locator('.sinput').press('Enter');
    await page.waitForSelector('.shit', { timeout: WAIT_MS });
  };
  const focused = () => page.evaluate(() => {
    const e = document.activeElement;
    return e ? `${e.tagName.toLowerCase()}.${[...e.classList].join('.')}${e.getAttribute('data-action') ? `[${e.getAttribute('data-action')}]` : ''}` : 'none';
  });

  await h.step('first run: the wizard\'s background reaches the bottom of the window', async () => {
    for (const layout of LAYOUTS) {
      for (const l of LANGS) {
        await fresh(layout, l);
        await page.waitForSelector('.fr', { timeout: WAIT_MS });
        const gap = await page.evaluate(() => window.innerHeight - document.querySelector('.fr').getBoundingClientRect().bottom);
        assert.ok(Math.abs(gap) <= 1, `${layout} ${l}: ${gap} px below the background`);
      }
    }
    await h.screenshot('habits-first-run', 'new', 'zh');
  });

  await h.step('setup: the fixture folder is in the library, searchable, and its broken file failed', async () => {
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await h.seed('index.add_sources', { candidates: [] });
    await h.seed('fs.add_folder', { path: h.fixture.dir });
    const until = Date.now() + INDEX_MS;
    for (;;) {
      const r = await h.command('search.query', { q: '违约金', mode: 'keyword' });
      const snap = await h.seed('snapshot.get');
      if (r?.ok && r.value.hits.length > 0 && (snap.fileSummary?.failed ?? 0) >= 1) break;
      assert.ok(Date.now() < until, `the fixture is not ready: ${JSON.stringify(r)} ${JSON.stringify(snap.fileSummary)}`);
      await page.waitForTimeout(500);
    }
    ready = true;
  });

  await h.step('layout switch: settings and the new layout\'s own button reload into the other layout', async () => {
    need();
    for (const l of LANGS) {
      await fresh('classic', l);
      await page.locator('[data-action="top.settings"]').click();
      await page.locator('[data-sec="mode"]').click();
      const loads = [];
      const onLoad = () => loads.push(page.url());
      page.on('load', onLoad);
      await page.locator('[data-action="settings.layout"] button').nth(1).click();
      await page.waitForSelector('.nside', { timeout: WAIT_MS });
      assert.equal(loads.length, 1, 'one reload');
      assert.ok(!page.url().includes('ui=classic'), `the address keeps ui=classic: ${page.url()}`);
      assert.ok(page.url().includes('#token='), 'the token stays');
      await page.locator('[data-action="v2.classic"]').click();
      await page.waitForSelector('.win .side', { timeout: WAIT_MS });
      assert.equal(loads.length, 2, 'a second reload');
      page.off('load', onLoad);
      assert.equal(await page.evaluate(() => localStorage.getItem('qv.ui.layout')), 'classic');
    }
  });

  await h.step('search: the box has the keys when the page opens and again after Ctrl+K on the page', async () => {
    need();
    for (const layout of LAYOUTS) {
      for (const l of LANGS) {
        await fresh(layout, l);
        await page.keyboard.press('Control+k');
        await page.waitForSelector('[data-screen="search"] .sinput', { timeout: WAIT_MS });
        await page.waitForFunction(() => document.activeElement?.classList.contains('sinput'), null, { timeout: WAIT_MS });
        await page.keyboard.type('违约金');
        assert.equal(await page.locator('.sinput').inputValue(), '违约金', `${layout} ${l}: typing goes into the box`);
        await page.locator('.sexamples').click({ position: { x: 2, y: 2 } });
        assert.notEqual(await focused(), 'input.sinput');
        await page.keyboard.press('Control+k');
        await page.waitForFunction(() => document.activeElement?.classList.contains('sinput'), null, { timeout: WAIT_MS });
      }
    }
  });

  await h.step('double click: a search hit and a file row open the file with the system\'s program', async () => {
    need();
    const target = path.join(h.fixture.dir, 'contract.txt');
    for (const layout of LAYOUTS) {
      await fresh(layout, layout === 'new' ? 'en' : 'zh-CN');
      const before = h.opened().length;
      await search('违约金');
      await page.locator('.shit').first().dblclick();
      await page.waitForFunction(() => true);
      for (const end = Date.now() + WAIT_MS; h.opened().length === before && Date.now() < end;) await page.waitForTimeout(100);
      assert.deepEqual(h.opened().slice(before).map((c) => c[c.length - 1]), [target], `${layout}: the hit opened once`);
      // the preview's "show in files" leads to the files page in either layout
      await page.locator('[data-action="search.in_files"]').click();
      const row = page.locator('.files-rows .frow', { hasText: 'contract.txt' });
      await row.waitFor({ timeout: WAIT_MS });
      await row.locator('[data-action="files.open"]').dblclick();
      for (const end = Date.now() + WAIT_MS; h.opened().length === before + 1 && Date.now() < end;) await page.waitForTimeout(100);
      assert.deepEqual(h.opened().slice(before + 1).map((c) => c[c.length - 1]), [target], `${layout}: the row opened once`);
    }
  });

  await h.step('dialogs: Esc closes the top one and the focus goes back to its opener; Tab stays inside', async () => {
    need();
    for (const layout of LAYOUTS) {
      for (const l of LANGS) {
        await fresh(layout, l);
        // the save dialog, opened from the file detail pane by the keyboard
        await search('违约金');
        await page.locator('[data-action="search.in_files"]').click();
        const opener = '.fd [data-action="files.save_to"]';
        await page.locator(opener).focus();
        await page.keyboard.press('Enter');
        await page.waitForSelector('.modal.savedlg', { timeout: WAIT_MS });
        for (let i = 0; i < 14; i += 1) {
          await page.keyboard.press(i % 4 === 3 ? 'Shift+Tab' : 'Tab');
          assert.ok(await page.evaluate(() => Boolean(document.activeElement?.closest('.modal.savedlg'))), `${layout} ${l}: Tab left the dialog`);
        }
        await page.keyboard.press('Escape');
        await page.waitForSelector('.modal.savedlg', { state: 'detached', timeout: WAIT_MS });
        assert.ok(await page.evaluate((sel) => document.activeElement?.matches(sel), opener), `${layout} ${l}: focus on ${await focused()}`);
      }
    }
    // the search preview closes on Esc too
    await fresh('classic');
    await search('违约金');
    await page.waitForSelector('.spv', { timeout: WAIT_MS });
    await page.locator('.shit').first().focus();
    await page.keyboard.press('Escape');
    await page.waitForSelector('.spv', { state: 'detached', timeout: WAIT_MS });
  });

  await h.step('dialogs: Esc closes the drop layer', async () => {
    need();
    for (const layout of LAYOUTS) {
      await fresh(layout);
      const dir = path.join(h.home, 'Desktop', `dropped-${layout}`);
      fs.mkdirSync(dir, { recursive: true });
      // a drag enters first, as it does in the window; the cover it shows says the
      // page's event stream is connected, so the drop is not pushed before it is
      for (const end = Date.now() + WAIT_MS; ;) {
        await h.drop('enter');
        if (await page.waitForSelector('.ndrop-over', { timeout: 1000 }).then(() => true, () => false)) break;
        assert.ok(Date.now() < end, `${layout}: a drag over the window shows no cover`);
      }
      await h.drop('drop', [dir]);
      await page.waitForSelector('.ndrop-dlg', { timeout: WAIT_MS });
      await page.keyboard.press('Escape');
      await page.waitForSelector('.ndrop-dlg', { state: 'detached', timeout: WAIT_MS });
    }
  });

  await h.step('failure reasons: home\'s recent files and the detail pane give the stored reason in the interface language', async () => {
    need();
    for (const l of LANGS) {
      await fresh('classic', l);
      const recent = page.locator('.hrecent [data-action="home.recent_file"]', { hasText: 'broken.docx' });
      await recent.waitFor({ timeout: WAIT_MS });
      const line = await recent.locator('.muted').innerText();
      if (l === 'en') assert.ok(!CJK.test(line), `home shows Chinese in English: ${line}`);
      else assert.match(line, /文件/u);
      await recent.click();
      await page.waitForSelector('.fd .fd-box.bad', { timeout: WAIT_MS });
      const reason = await page.locator('.fd .fd-box.bad p').first().innerText();
      if (l === 'en') assert.ok(!CJK.test(reason), `the pane shows Chinese in English: ${reason}`);
      else assert.match(reason, /文件/u);
    }
  });

  await h.step('index details: the OCR line says whether the file is marked as a scan', async () => {
    need();
    await fresh('new');
    await fresh('classic');
    await page.evaluate(() => localStorage.setItem('qv.mode', 'advanced'));
    try {
      for (const [l, want] of [['zh-CN', '未标记为扫描件'], ['en', 'Not marked as a scan']]) {
        await fresh('classic', l);
        await page.locator('[data-page="files"]').click();
        await page.waitForSelector('.fd [data-testid="file-index-info"]', { timeout: WAIT_MS });
        await h.waitText('.fd [data-testid="file-index-info"] dd', want);
      }
    } finally {
      await page.evaluate(() => localStorage.setItem('qv.mode', 'simple'));
    }
  });

  await h.step('English: no navigation item wraps at 1100 × 700 and 1360 × 860', async () => {
    need();
    const wrapped = () => page.evaluate(() => {
      const out = [];
      for (const item of document.querySelectorAll('.set-nav-i, .navi, .nnavi')) {
        const rects = [];
        const walk = document.createTreeWalker(item, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          if (!n.textContent.trim()) continue;
          const r = document.createRange();
          r.selectNodeContents(n);
          rects.push(...[...r.getClientRects()].filter((x) => x.width > 0));
        }
        if (rects.length === 0) continue;
        const tops = rects.map((x) => x.top);
        const line = Math.min(...rects.map((x) => x.height));
        if (Math.max(...tops) - Math.min(...tops) > line * 0.8) out.push(item.textContent.trim());
      }
      return out;
    });
    await fresh('new');
    await page.evaluate(() => localStorage.setItem('qv.mode', 'advanced'));
    try {
      for (const size of [{ width: 1100, height: 700 }, { width: 1360, height: 860 }]) {
        await page.setViewportSize(size);
        for (const layout of LAYOUTS) {
          await fresh(layout, 'en');
          if (layout === 'classic') await page.locator('[data-action="top.settings"]').click();
          else await page.locator('[data-action="v2.nav"][data-area="settings"]').click();
          await page.waitForSelector('.set-nav-i[data-sec="diag"]', { timeout: WAIT_MS });
          assert.deepEqual(await wrapped(), [], `${layout} at ${size.width} × ${size.height}`);
          await h.screenshot(`habits-settings-${size.width}`, layout, 'en');
        }
      }
    } finally {
      await page.setViewportSize({ width: 1360, height: 860 });
      await page.evaluate(() => localStorage.setItem('qv.mode', 'simple'));
    }
  });

  await h.step('layout: a "V2.0" tool tile keeps its name on one line; the search preview stays clear of the task dock', async () => {
    need();
    await fresh('new');
    await page.evaluate(() => localStorage.setItem('qv.mode', 'advanced'));
    try {
      for (const size of [{ width: 1100, height: 700 }, { width: 1360, height: 860 }]) {
        await page.setViewportSize(size);
        for (const l of LANGS) {
          await fresh('new', l);
          await page.locator('[data-action="v2.nav"][data-area="organize"]').click();
          const name = page.locator('.ntool.later .t').first();
          await name.waitFor({ timeout: WAIT_MS });
          // squeezed beside its tag, the name broke into a column of single characters
          const lines = await name.evaluate((e) => {
            const cs = getComputedStyle(e);
            return Math.round(e.getBoundingClientRect().height / (parseFloat(cs.lineHeight) || parseFloat(cs.fontSize) * 1.3));
          });
          assert.ok(lines <= (l === 'en' ? 2 : 1), `${size.width} ${l}: the tile's name takes ${lines} lines`);
          await search('违约金');
          await page.waitForSelector('.spv .spv-btns', { timeout: WAIT_MS });
          const overlap = await page.evaluate(() => {
            const dock = document.querySelector('.ndock')?.getBoundingClientRect();
            if (!dock) return [];
            return [...document.querySelectorAll('.spv .spv-btns .act')].filter((b) => {
              const r = b.getBoundingClientRect();
              return r.bottom > dock.top && r.top < dock.bottom && r.right > dock.left && r.left < dock.right;
            }).map((b) => b.textContent);
          });
          assert.deepEqual(overlap, [], `${size.width} ${l}: buttons under the dock`);
          const inWindow = await page.evaluate(() => [...document.querySelectorAll('.spv .spv-btns .act')]
            .every((b) => b.getBoundingClientRect().bottom <= window.innerHeight));
          assert.ok(inWindow || await page.evaluate(() => { const s = document.querySelector('.sside'); return s.scrollHeight > s.clientHeight; }),
            `${size.width} ${l}: the preview's buttons are below the window and the preview does not scroll`);
        }
        await h.screenshot(`habits-search-${size.width}`, 'new', 'en');
      }
    } finally {
      await page.setViewportSize({ width: 1360, height: 860 });
      await page.evaluate(() => localStorage.setItem('qv.mode', 'simple'));
    }
  });

  await h.step('a browser tab shows no window buttons', async () => {
    for (const layout of LAYOUTS) {
      await fresh(layout);
      await page.waitForSelector('[data-action="top.mode"], .modesw', { timeout: WAIT_MS });
      assert.equal(await page.locator('[data-action^="win."]').count(), 0, layout);
    }
  });

  await h.step('a program that stopped: one state, no more requests; restarted: the other state', async () => {
    need();
    for (const l of LANGS) {
      await fresh('classic', l);
      await page.locator('[data-page="files"]').click();
      await page.waitForSelector('.files-rows .frow', { timeout: WAIT_MS });
      const known = h.problems.length;
      await h.stopProgram();
      await page.waitForSelector('[data-link="closed"]', { timeout: WAIT_MS });
      const title = await page.locator('[data-link="closed"] h1').innerText();
      assert.equal(title, l === 'en' ? 'The program has closed' : '程序已关闭');
      const asked = h.calls.length;
      await page.waitForTimeout(7000); // longer than any of the page's own waits between requests
      assert.equal(h.calls.length, asked, 'requests after the program closed');
      // the requests that found the program gone are the only errors
      const extra = h.problems.splice(known);
      assert.ok(extra.every((p) => /Failed to load resource|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|events/.test(p)), extra.join('\n'));
      await h.startProgram();
    }
    // A restart on the same address refuses the old key. The page's first
    // request after the stop is held until the new program serves, as a
    // restart quicker than the page's next request would have it.
    for (const l of LANGS) {
      await fresh('classic', l);
      await page.waitForSelector('[data-screen="home"]', { timeout: WAIT_MS });
      const known = h.problems.length;
      let serve;
      const served = new Promise((r) => { serve = r; });
      const hold = async (route) => { await served; await route.continue(); };
      await page.route('**/qv_call', hold);
      await h.stopProgram();
      await h.startProgram();
      serve();
      await page.waitForSelector('[data-link]', { timeout: WAIT_MS });
      await page.unroute('**/qv_call', hold);
      assert.equal(await page.locator('[data-link]').getAttribute('data-link'), 'restarted');
      assert.equal(await page.locator('[data-link] h1').innerText(), l === 'en' ? 'The program restarted' : '程序已重新启动');
      const extra = h.problems.splice(known);
      assert.ok(extra.every((p) => /Failed to load resource|403|ERR_|events/.test(p)), extra.join('\n'));
    }
  });
});
