// Browser steps of how the page fits the window a person has, in both
// languages and at the window's usual and smallest sizes: dialogs keep their
// header and their buttons in view however long their body grows (the
// smart-folder editor with many matches, the drop dialog with many items), the
// settings cards lay their text and button out in a row, the new layout's top
// bar keeps its last button off the window's edge in a browser tab, the drop
// dialog names sources and its one button in the page's language, a long
// file name in the detail pane wraps between its words, the classic title bar
// keeps its last button off the window's edge, the save dialog's "Default" pill
// is as wide as its word and its footer keeps one row, and a long path in the
// detail pane and the search preview breaks only at its separators.
// Run: QV_PROGRAM=<program> node tests/browser/fit.steps.mjs

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { NotBuilt, runSteps, uiDir, WAIT_MS } from './harness.mjs';

const SIZES = [{ width: 1360, height: 860 }, { width: 1100, height: 700 }];
/** The window's smallest size. */
const SMALLEST = { width: 900, height: 600 };
const LANGS = ['zh-CN', 'en'];
const short = (lang) => (lang === 'en' ? 'en' : 'zh');
const catalogues = {
  'zh-CN': JSON.parse(fs.readFileSync(path.join(uiDir, 'src/i18n/zh-CN.json'), 'utf8')),
  en: JSON.parse(fs.readFileSync(path.join(uiDir, 'src/i18n/en.json'), 'utf8')),
};
/** A catalogue text as it stands, without its placeholders filled. */
const text = (lang, key) => key.split('.').reduce((o, k) => o?.[k], catalogues[lang]);

// Enough matches that the editor's preview runs far past a short window.
const MATCHES = 37;
const LONG_NAME = 'eptex_resume_for_the_quarterly_budget_review_meeting_2026.txt';
// A name longer than the save dialog's line in either language.
const LONGEST_NAME = 'Summary_for_the_quarterly_budget_review_meeting_with_all_appendices_attached_for_the_board_approval_final.txt';
// A file deep in folders with long names, a Chinese one among them, found by a word of its own.
const DEEP_DIRS = ['Reports', 'quarterly_budget_review_materials_for_the_board', '笔记资料汇总和会议记录', 'lib'];
const DEEP_NAME = 'eptex_resume_for_the_quarterly_budget_review_meeting_final_version.txt';
const DEEP_WORD = 'kumquatledger';

/**
 * The lines a person sees of the text inside the element `sel` (the first
 * match), read from where each character is drawn.
 */
function linesOf(page, sel) {
  return page.locator(sel).first().evaluate((e) => {
    const out = [];
    let top = null;
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      for (let i = 0; i < n.length; i += 1) {
        const r = document.createRange();
        r.setStart(n, i);
        r.setEnd(n, i + 1);
        const box = r.getBoundingClientRect();
        if (box.width === 0 && box.height === 0) continue;
        const y = Math.round(box.top);
        if (top === null || y > top + 2) {
          out.push('');
          top = y;
        }
        out[out.length - 1] += n.data[i];
      }
    }
    return out;
  });
}

/**
 * The places where `lines` break other than where a name may wrap: after a
 * separator (a path's "/" among them), before an opening bracket, between a
 * lower-case letter and a capital, between letters and digits, at a space.
 */
function breaksInsideWords(lines) {
  const wrong = [];
  for (let i = 0; i + 1 < lines.length; i += 1) {
    const before = lines[i].at(-1);
    const after = lines[i + 1][0];
    const ok = /[/\\_\-.+~,;:@#&=!)\]}、，。·\s]/.test(before) || /[([{（【\s]/.test(after)
      || (/\p{Ll}/u.test(before) && /\p{Lu}/u.test(after))
      || (/\p{L}/u.test(before) && /\p{Nd}/u.test(after)) || (/\p{Nd}/u.test(before) && /\p{L}/u.test(after));
    if (!ok) wrong.push(`"${lines[i]}" | "${lines[i + 1]}"`);
  }
  return wrong;
}

/**
 * In the page: what inside the element `sel` is wider than its box or reaches
 * past it (elements by their boxes, text by its drawn runs), and what of the
 * element itself scrolls sideways.
 */
function runsOut(page, sel) {
  return page.evaluate((s) => {
    const out = [];
    for (const root of document.querySelectorAll(s)) {
      const box = root.getBoundingClientRect();
      const name = (e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')}`;
      if (root.scrollWidth > root.clientWidth + 1) out.push(`${name(root)} holds ${root.scrollWidth} px in ${root.clientWidth} px`);
      for (const e of [root, ...root.querySelectorAll('*')]) {
        const r = e.getBoundingClientRect();
        if (r.width > 0 && (r.left < box.left - 0.5 || r.right > box.right + 0.5)) out.push(`${name(e)} spans ${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(box.left)}..${Math.round(box.right)}`);
        if (e !== root && e.clientWidth > 0 && getComputedStyle(e).display !== 'inline' && e.scrollWidth > e.clientWidth + 1) out.push(`${name(e)} holds ${e.scrollWidth} px in ${e.clientWidth} px`);
      }
      const range = document.createRange();
      range.selectNodeContents(root);
      for (const r of range.getClientRects()) {
        if (r.width > 0 && r.right > box.right + 0.5) out.push(`text runs to ${Math.round(r.right)} past ${Math.round(box.right)}`);
      }
    }
    return [...new Set(out)];
  }, sel);
}

await runSteps('fit', async (h) => {
  const { page, byAction } = h;
  let ready = false;
  const need = () => { if (!ready) throw new NotBuilt('index.add_sources'); };
  const docs = path.join(h.home, 'Documents');

  /** The page loaded afresh in `layout`, showing `lang`. */
  async function fresh(layout, lang) {
    await h.seed('settings.set_lang', { lang });
    await h.open(`?ui=${layout}`);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: WAIT_MS });
  }

  /** Runs `fn` in each language at each size, then gives the window its usual size back even after a failure. */
  async function everywhere(fn) {
    try {
      for (const size of SIZES) {
        await page.setViewportSize(size);
        for (const lang of LANGS) await fn(size, lang);
      }
    } finally {
      await page.setViewportSize(SIZES[0]);
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  }

  /**
   * What of each named part of the dialog `sel` a person cannot see: cut by
   * the window or scrolled away inside the dialog. Also whether the dialog
   * itself fits the window.
   */
  const hidden = (sel, parts) => page.evaluate(([s, list]) => {
    const dlg = document.querySelector(s);
    if (!dlg) return [`no ${s}`];
    const box = dlg.getBoundingClientRect();
    const wrong = [];
    if (box.top < 0 || box.bottom > window.innerHeight + 0.5) wrong.push(`the dialog spans ${Math.round(box.top)}..${Math.round(box.bottom)} of ${window.innerHeight}`);
    for (const p of list) {
      const e = dlg.querySelector(p);
      if (!e) {
        wrong.push(`no ${p}`);
        continue;
      }
      const r = e.getBoundingClientRect();
      const top = Math.max(box.top, 0);
      const bottom = Math.min(box.bottom, window.innerHeight);
      if (r.top < top - 0.5 || r.bottom > bottom + 0.5) wrong.push(`${p} at ${Math.round(r.top)}..${Math.round(r.bottom)}, shown ${Math.round(top)}..${Math.round(bottom)}`);
    }
    return wrong;
  }, [sel, parts]);

  /** True when the dialog's body scrolls inside it (its content is taller than its box). */
  const bodyScrolls = (sel) => page.evaluate((s) => {
    const b = document.querySelector(`${s} .mbody`);
    return Boolean(b) && b.scrollHeight > b.clientHeight + 1 && getComputedStyle(b).overflowY === 'auto';
  }, sel);

  /** A drag enters first, as in the window; its cover says the page's event stream is connected. */
  async function dragIn() {
    for (const end = Date.now() + WAIT_MS; ;) {
      await h.drop('enter');
      if (await page.waitForSelector('.ndrop-over', { timeout: 1000 }).then(() => true, () => false)) return;
      assert.ok(Date.now() < end, 'a drag over the window shows no cover');
    }
  }

  await h.step('at the smallest window the first run\'s steps keep their buttons in the window, in both languages and layouts', async () => {
    await page.setViewportSize(SMALLEST);
    try {
      for (const lang of LANGS) {
        for (const layout of ['classic', 'new']) {
          await fresh(layout, lang);
          await page.waitForSelector('.fr[data-step="welcome"]', { timeout: WAIT_MS });
          await byAction('onboard.start').click();
          await page.waitForSelector('.fr[data-step="folders"]', { timeout: WAIT_MS });
          await h.folderTilesShown();
          if (await byAction('onboard.next').isDisabled()) await byAction('onboard.toggle_folder').first().click();
          const out = [];
          for (const step of ['folders', 'rules']) {
            if (step === 'rules') {
              await byAction('onboard.next').click();
              await page.waitForSelector('.fr[data-step="rules"]', { timeout: WAIT_MS });
            }
            out.push(...await page.evaluate((st) => [...document.querySelectorAll('.fr-foot button')].flatMap((b) => {
              const r = b.getBoundingClientRect();
              return r.top >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth ? []
                : [`${st}: ${b.getAttribute('data-action')} at ${Math.round(r.top)}..${Math.round(r.bottom)} of ${window.innerHeight}`];
            }), step));
            await h.screenshot(`fit-onboarding-${step}-900`, layout, short(lang));
          }
          assert.deepEqual(out, [], `${layout} ${lang}: buttons outside the window`);
        }
      }
    } finally {
      await page.setViewportSize(SIZES[0]);
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  });

  await h.step('setup: the Documents folder is the built-in source, with many contracts and one long-named file', async () => {
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    const dir = path.join(docs, 'contracts');
    fs.mkdirSync(dir, { recursive: true });
    for (let i = 0; i < MATCHES; i += 1) fs.writeFileSync(path.join(dir, `contract-${String(i).padStart(2, '0')}.txt`), `违约金 contract ${i}\n`);
    fs.writeFileSync(path.join(dir, LONG_NAME), 'quarterly budget\n');
    fs.writeFileSync(path.join(dir, LONGEST_NAME), 'board approval\n');
    const deep = path.join(docs, ...DEEP_DIRS);
    fs.mkdirSync(deep, { recursive: true });
    fs.writeFileSync(path.join(deep, DEEP_NAME), `${DEEP_WORD} minutes\n`);
    await h.seed('index.add_sources', { candidates: [] });
    const reply = await h.seed('fs.candidates');
    const list = Array.isArray(reply) ? reply : reply?.candidates ?? [];
    const documents = list.find((c) => c.path === docs);
    assert.ok(documents, `no candidate for ${docs}: ${JSON.stringify(reply).slice(0, 300)}`);
    await h.seed('index.add_sources', { candidates: [documents] });
    for (const end = Date.now() + 90_000; ; await page.waitForTimeout(300)) {
      const r = await h.seed('search.query', { q: '违约金' });
      if ((r?.hits ?? []).length >= MATCHES && ((await h.seed('search.query', { q: DEEP_WORD }))?.hits ?? []).length > 0) break;
      assert.ok(Date.now() < end, `the library is not searchable: ${JSON.stringify(r).slice(0, 200)}`);
    }
    // The built-in source's name key comes from a look at its folder, answered
    // with the push after the first snapshot that asks for it.
    for (const end = Date.now() + 90_000; ; await page.waitForTimeout(300)) {
      const { sources } = await h.seed('snapshot.get');
      if (sources.some((s) => s.label === '文档' && s.labelKey)) break;
      assert.ok(Date.now() < end, `the Documents source: ${JSON.stringify(sources)}`);
    }
    ready = true;
  });

  await h.step('the smart-folder editor with many matches keeps its title and its Create button in view and scrolls its body', async () => {
    need();
    await everywhere(async (size, lang) => {
      await fresh('new', lang);
      await page.locator('.nnavi[data-area="organize"]').click();
      await page.locator('.ntool', { hasText: text(lang, 'v2.organize.newSmart') }).click();
      await page.waitForSelector('.smartdlg', { timeout: WAIT_MS });
      await page.locator('.smartdlg input[name="words"]').fill('违约金');
      await page.waitForFunction((n) => document.querySelectorAll('.smartdlg [data-preview="answer"] .pv-row').length >= Math.min(n, 10),
        MATCHES, { timeout: WAIT_MS });
      // the lower part of the form shown, as a person would after picking a time
      await page.locator('.smartdlg [data-time="range"]').click();
      const seen = await hidden('.smartdlg', ['.mh h3', '.mh button', '[data-action="smart.cancel"]', '[data-action="smart.save"]']);
      await h.screenshot(`fit-smart-${size.width}`, 'new', short(lang));
      assert.deepEqual(seen, [], `${size.width}×${size.height} ${lang}`);
      if (size.height < 800) assert.ok(await bodyScrolls('.smartdlg'), 'the body scrolls inside the dialog');
      await byAction('smart.cancel').click();
      await page.waitForSelector('.smartdlg', { state: 'detached', timeout: WAIT_MS });
    });
  });

  await h.step('a smart folder\'s list gives each file name at least a third of its row at 1100×700 in English, in both layouts', async () => {
    need();
    const rule = { words: ['contract'], onlyName: false, syn: true, exclude: [], exts: [], sources: [], time: null };
    const made = await h.seed('smart.create', { name: 'contract papers', color: 'blue', rule });
    const id = made?.id ?? made;
    await page.setViewportSize(SIZES[1]);
    try {
      for (const layout of ['classic', 'new']) {
        await fresh(layout, 'en');
        if (layout === 'classic') {
          await page.locator('[data-page="files"]').click();
          await page.locator(`[data-smart-id="${id}"]`).click();
        } else {
          await page.locator('.nnavi[data-area="organize"]').click();
          await page.locator('.ncards >> text=contract papers').first().click();
        }
        await page.waitForSelector('.smartbar', { timeout: WAIT_MS });
        await page.waitForFunction(() => document.querySelectorAll('.files-rows .frow [data-action="smart.exclude"]').length >= 3, null, { timeout: WAIT_MS });
        const rows = await page.locator('.files-rows .frow').evaluateAll((list) => list.map((row) => {
          const name = row.querySelector('.frow-text').getBoundingClientRect().width;
          return { row: Math.round(row.getBoundingClientRect().width), name: Math.round(name) };
        }));
        const narrow = rows.filter((r) => r.name * 3 < r.row);
        assert.deepEqual(narrow, [], `${layout}: rows whose name column is under a third of the row`);
        // The words the row shrank to icons stay its tooltips and accessible names.
        const out = page.locator('.files-rows [data-action="smart.exclude"]').first();
        assert.equal(await out.getAttribute('title'), text('en', 'files.row.exclude'));
        assert.equal(await out.getAttribute('aria-label'), text('en', 'files.row.exclude'));
        assert.ok(await page.locator('.files-rows .frow-state').first().getAttribute('title'), 'the state keeps its words as a tooltip');
        await h.screenshot('fit-smart-list-1100', layout, 'en');
      }
    } finally {
      await page.setViewportSize(SIZES[0]);
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  });

  await h.step('the drop dialog with twelve folders keeps its head and its buttons in view and scrolls its rows', async () => {
    need();
    const folders = Array.from({ length: 12 }, (_, i) => path.join(h.home, 'Desktop', `dropped-${i}`));
    for (const f of folders) fs.mkdirSync(f, { recursive: true });
    await everywhere(async (size, lang) => {
      await fresh('new', lang);
      await dragIn();
      await h.drop('drop', folders);
      await page.waitForSelector('.ndrop-dlg [data-group="folders"]', { timeout: WAIT_MS });
      const seen = await hidden('.ndrop-dlg', ['.ndrop-head h3', '[data-action="v2.drop.cancel"]', '[data-action="v2.drop.confirm"]']);
      await h.screenshot(`fit-drop-${size.width}`, 'new', short(lang));
      assert.deepEqual(seen, [], `${size.width}×${size.height} ${lang}`);
      if (size.height < 800) assert.ok(await bodyScrolls('.ndrop-dlg'), 'the rows scroll inside the dialog');
      await byAction('v2.drop.cancel').click();
      await page.waitForSelector('.ndrop-dlg', { state: 'detached', timeout: WAIT_MS });
    });
  });

  await h.step('the drop dialog names the built-in source in the page\'s language, and with nothing to add its one button only closes', async () => {
    need();
    const inside = path.join(docs, 'contracts');
    const indexed = path.join(inside, 'contract-00.txt');
    await everywhere(async (size, lang) => {
      await fresh('classic', lang);
      await dragIn();
      await h.drop('drop', [inside]);
      await page.waitForSelector('.ndrop-dlg [data-group="nested"]', { timeout: WAIT_MS });
      const note = await page.locator('[data-group="nested"] .ndrop-note').first().innerText();
      const label = lang === 'en' ? text('en', 'msg.source.docs') : '文档';
      assert.ok(note.includes(`“${label}”`) || note.includes(`「${label}」`), `${lang}: the source's name in ${note}`);
      if (lang === 'en') assert.ok(!/[\u4e00-\u9fff]/.test(note), `Chinese in an English note: ${note}`);
      await byAction('v2.drop.cancel').click();
      await page.waitForSelector('.ndrop-dlg', { state: 'detached', timeout: WAIT_MS });

      await dragIn();
      await h.drop('drop', [indexed]);
      await page.waitForSelector('.ndrop-dlg [data-group="indexed"]', { timeout: WAIT_MS });
      const buttons = await page.locator('.ndrop-foot button').allInnerTexts();
      assert.deepEqual(buttons, [text(lang, 'v2.drop.ok')], `${lang}: the foot's buttons`);
      assert.ok(!/^(Add|收录)/.test(buttons[0]), `a button that only closes reads ${buttons[0]}`);
      await h.screenshot(`fit-drop-indexed-${size.width}`, 'classic', short(lang));
      await byAction('v2.drop.cancel').click();
      await page.waitForSelector('.ndrop-dlg', { state: 'detached', timeout: WAIT_MS });
    });
  });

  await h.step('a drop in the browser points to the button that adds a folder in this layout', async () => {
    need();
    await everywhere(async (size, lang) => {
      for (const [layout, key, other] of [['classic', 'index.addFolder', 'v2.collect.dropBrowse'], ['new', 'v2.collect.dropBrowse', 'index.addFolder']]) {
        await fresh(layout, lang);
        // the button named is there to press; the page is ready for drops once it shows
        if (layout === 'classic') await page.locator('[data-action="home.add_folder"]').waitFor({ timeout: WAIT_MS });
        else await page.locator('[data-action="v2.drop"]').waitFor({ timeout: WAIT_MS });
        await page.evaluate(() => {
          const dt = new DataTransfer();
          dt.items.add(new File(['x'], 'dropped.txt', { type: 'text/plain' }));
          document.body.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
          document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
        });
        await h.waitText('.toasts .toast', `“${text(lang, key)}”`);
        const toast = await page.locator('.toasts .toast').last().innerText();
        assert.ok(!toast.includes(`“${text(lang, other)}”`), `${layout} ${lang}: ${toast}`);
      }
    });
  });

  await h.step('the settings cards of AI features and file watching put their text on the left and their button at the right end', async () => {
    need();
    await everywhere(async (size, lang) => {
      for (const layout of ['classic', 'new']) {
        await fresh(layout, lang);
        if (layout === 'classic') await page.locator('[data-page="settings"]').click();
        else await page.locator('.nnavi[data-area="settings"]').click();
        await page.locator('[data-action="settings.section"][data-sec="mode"]').click();
        for (const group of ['ai', 'watch']) {
          const card = page.locator(`.set-card[data-group="${group}"]`);
          await card.waitFor({ timeout: WAIT_MS });
          const g = await card.evaluate((c) => {
            const box = c.getBoundingClientRect();
            const title = c.querySelector('h3').getBoundingClientRect();
            const button = c.querySelector('button').getBoundingClientRect();
            return { left: title.left - box.left, right: box.right - button.right, sameRow: button.top < title.bottom + 24 && button.bottom > title.top, width: title.width };
          });
          assert.ok(g.left < 24, `${group} ${layout} ${lang}: the title starts ${g.left}px in`);
          assert.ok(g.right < 24, `${group} ${layout} ${lang}: the button ends ${g.right}px before the right end`);
          assert.ok(g.sameRow, `${group} ${layout} ${lang}: the button sits beside the text`);
        }
        await h.screenshot(`fit-settings-${size.width}`, layout, short(lang));
      }
    });
  });

  await h.step('in a browser tab the new layout\'s top bar keeps its last button off the window\'s edge', async () => {
    need();
    await everywhere(async (size, lang) => {
      await fresh('new', lang);
      for (const area of ['collect', 'organize', 'use']) {
        await page.locator(`.nnavi[data-area="${area}"]`).click();
        const gap = await page.evaluate(() => {
          const last = [...document.querySelector('.ntop').children].at(-1).getBoundingClientRect();
          return window.innerWidth - last.right;
        });
        assert.ok(gap >= 16, `${area} ${size.width} ${lang}: the last button ends ${gap}px from the edge`);
      }
      await h.screenshot(`fit-topbar-${size.width}`, 'new', short(lang));
    });
  });

  await h.step('a long file name in the detail pane wraps between its words, never inside one', async () => {
    need();
    await everywhere(async (size, lang) => {
      // the file is reached as a person would from a drop of it: its "View" opens it in the files page
      await fresh('classic', lang);
      await dragIn();
      await h.drop('drop', [path.join(docs, 'contracts', LONG_NAME)]);
      await byAction('v2.drop.view').click({ timeout: WAIT_MS });
      await page.waitForFunction((n) => document.querySelector('.fd .fd-name')?.textContent === n, LONG_NAME, { timeout: WAIT_MS });
      const lines = await page.locator('.fd .fd-name').evaluate((e) => {
        const out = [];
        let top = null;
        const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          for (let i = 0; i < n.length; i += 1) {
            const r = document.createRange();
            r.setStart(n, i);
            r.setEnd(n, i + 1);
            const y = Math.round(r.getBoundingClientRect().top);
            if (top === null || y > top + 2) {
              out.push('');
              top = y;
            }
            out[out.length - 1] += n.data[i];
          }
        }
        return out;
      });
      assert.equal(lines.join(''), LONG_NAME);
      assert.ok(lines.length >= 2, `${size.width} ${lang}: the name fits one line (${lines}), the step shows nothing`);
      for (let i = 0; i + 1 < lines.length; i += 1) {
        const before = lines[i].at(-1);
        const after = lines[i + 1][0];
        const between = /[_\-.]/.test(before) || (/\p{L}/u.test(before) && /\d/.test(after)) || (/\d/.test(before) && /\p{L}/u.test(after));
        assert.ok(between, `${size.width} ${lang}: a line ends "${lines[i]}" and the next begins "${lines[i + 1]}"`);
      }
      await h.screenshot(`fit-filename-${size.width}`, 'classic', short(lang));
    });
  });
  await h.step('in a browser tab the classic title bar keeps its last button off the window\'s edge', async () => {
    need();
    await everywhere(async (size, lang) => {
      await fresh('classic', lang);
      const gear = page.locator('[data-action="top.settings"]');
      await gear.waitFor({ timeout: WAIT_MS });
      const gap = await gear.evaluate((b) => window.innerWidth - b.getBoundingClientRect().right);
      assert.ok(gap >= 16, `${size.width} ${lang}: the Settings button ends ${gap}px from the edge`);
      await h.screenshot(`fit-titlebar-${size.width}`, 'classic', short(lang));
    });
  });

  /** The search page showing the preview of the deep file's hit. */
  async function previewDeep() {
    await page.keyboard.press('Control+k');
    const input = page.locator('.sinput');
    await input.waitFor({ timeout: WAIT_MS });
    await input.fill(DEEP_WORD);
    await input.press('Enter');
    await page.locator('.shit').first().click({ timeout: WAIT_MS });
    await page.waitForSelector('.spv .spv-path', { timeout: WAIT_MS });
  }

  await h.step('the save dialog\'s "Default" pill is as wide as its word and its footer keeps one row', async () => {
    need();
    try {
      await page.setViewportSize(SIZES[1]);
      for (const lang of LANGS) {
        for (const layout of ['classic', 'new']) {
          await fresh(layout, lang);
          await previewDeep();
          await page.locator('[data-action="search.in_files"]').click();
          await page.locator('.fd [data-action="files.save_to"]').click({ timeout: WAIT_MS });
          await page.waitForSelector('.modal.savedlg .save-loc', { timeout: WAIT_MS });
          const g = await page.evaluate((word) => {
            const pill = [...document.querySelectorAll('.savedlg .save-loc *')].find((e) => e.children.length === 0 && e.textContent === word);
            if (!pill) return { missing: true };
            const r = document.createRange();
            r.selectNodeContents(pill);
            const foot = [...document.querySelector('.savedlg .save-foot').children]
              .map((e) => ({ what: e.getAttribute('data-action') ?? e.className, box: e.getBoundingClientRect() }))
              .filter((x) => x.box.width > 0 && x.box.height > 0);
            return {
              pill: pill.getBoundingClientRect().width,
              word: r.getBoundingClientRect().width,
              foot: foot.map((x) => ({ what: x.what, top: Math.round(x.box.top), bottom: Math.round(x.box.bottom) })),
            };
          }, text(lang, 'savedlg.default'));
          await h.screenshot('fit-save-1100', layout, short(lang));
          assert.ok(!g.missing, `${layout} ${lang}: no "${text(lang, 'savedlg.default')}" pill`);
          assert.ok(g.pill <= g.word + 24, `${layout} ${lang}: the pill is ${Math.round(g.pill)}px wide for a word of ${Math.round(g.word)}px`);
          // one row: every part of the footer overlaps every other vertically
          const lowestTop = Math.max(...g.foot.map((x) => x.top));
          const highestBottom = Math.min(...g.foot.map((x) => x.bottom));
          assert.ok(lowestTop < highestBottom, `${layout} ${lang}: the footer spans more than one row: ${JSON.stringify(g.foot)}`);
          await byAction('save.cancel').click();
          await page.waitForSelector('.modal.savedlg', { state: 'detached', timeout: WAIT_MS });
        }
      }
    } finally {
      await page.setViewportSize(SIZES[0]);
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  });

  await h.step('a long name stays inside its box in a search result\'s name line and in the save dialog\'s lead', async () => {
    need();
    try {
      await page.setViewportSize(SIZES[1]);
      for (const lang of LANGS) {
        for (const layout of ['classic', 'new']) {
          await fresh(layout, lang);
          // a word only the two long names hold: both hits come by their names
          await page.keyboard.press('Control+k');
          const input = page.locator('.sinput');
          await input.waitFor({ timeout: WAIT_MS });
          await input.fill('meeting');
          await input.press('Enter');
          await page.locator('.shit', { hasText: DEEP_NAME }).first().waitFor({ timeout: WAIT_MS });
          const named = page.locator('.shit .shit-snip', { hasText: 'review_meeting' }).first();
          await named.waitFor({ timeout: WAIT_MS });
          assert.deepEqual(await runsOut(page, '.shit'), [], `${layout} ${lang}: a search result`);
          const lines = await linesOf(page, '.shit .shit-snip >> nth=0');
          assert.equal(lines.join(''), await named.evaluate((e) => e.textContent), `${layout} ${lang}: the whole name line is drawn`);
          assert.deepEqual(breaksInsideWords(lines), [], `${layout} ${lang}: the name line breaks inside a word`);
          await h.screenshot('fit-name-hit-1100', layout, short(lang));

          await page.locator('.shit', { hasText: LONGEST_NAME }).first().click();
          await page.locator('[data-action="search.in_files"]').click({ timeout: WAIT_MS });
          await page.locator('.fd [data-action="files.save_to"]').click({ timeout: WAIT_MS });
          await page.waitForSelector('.modal.savedlg .save-loc', { timeout: WAIT_MS });
          assert.deepEqual(await runsOut(page, '.modal.savedlg'), [], `${layout} ${lang}: the save dialog`);
          assert.deepEqual(breaksInsideWords(await linesOf(page, '.modal.savedlg .mbody > p >> nth=0 >> b')), [], `${layout} ${lang}: the lead's name breaks inside a word`);
          await h.screenshot('fit-save-name-1100', layout, short(lang));
          await byAction('save.cancel').click();
          await page.waitForSelector('.modal.savedlg', { state: 'detached', timeout: WAIT_MS });
        }
      }
    } finally {
      await page.setViewportSize(SIZES[0]);
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  });

  await h.step('a long path breaks only at its separators in the search preview and in the detail pane', async () => {
    need();
    const deepPath = path.join(docs, ...DEEP_DIRS, DEEP_NAME);
    await everywhere(async (size, lang) => {
      for (const layout of ['classic', 'new']) {
        await fresh(layout, lang);
        await previewDeep();
        for (const [sel, want] of [['.spv .spv-name', DEEP_NAME], ['.spv .spv-path', deepPath]]) {
          const lines = await linesOf(page, sel);
          assert.equal(lines.join(''), want, `${sel}: ${lines}`);
          assert.deepEqual(breaksInsideWords(lines), [], `${layout} ${size.width} ${lang}: ${sel} breaks inside a word`);
        }
        assert.ok((await linesOf(page, '.spv .spv-path')).length >= 2, `${layout} ${size.width} ${lang}: the path fits one line, the step shows nothing`);
        await h.screenshot(`fit-path-preview-${size.width}`, layout, short(lang));
        await page.locator('[data-action="search.in_files"]').click();
        await page.waitForFunction((p) => document.querySelector('.fd .fd-path')?.textContent === p, deepPath, { timeout: WAIT_MS });
        const lines = await linesOf(page, '.fd .fd-path');
        assert.ok(lines.length >= 2, `${layout} ${size.width} ${lang}: the path fits one line (${lines}), the step shows nothing`);
        assert.deepEqual(breaksInsideWords(lines), [], `${layout} ${size.width} ${lang}: the detail pane's path breaks inside a word`);
        await h.screenshot(`fit-path-detail-${size.width}`, layout, short(lang));
      }
    });
  });
  await h.step('the focus goes somewhere a person can go on from: the new folder\'s entry after Create, the screen after Escape in a drop dialog', async () => {
    need();
    for (const layout of ['new', 'classic']) {
      await fresh(layout, 'en');
      const name = `focus check ${layout}`;
      if (layout === 'new') {
        await page.locator('.nnavi[data-area="organize"]').click();
        await page.locator('.ntool', { hasText: text('en', 'v2.organize.newSmart') }).click();
      } else {
        await page.locator('[data-page="files"]').click();
        await byAction('smart.new').click();
      }
      await page.waitForSelector('.smartdlg', { timeout: WAIT_MS });
      await page.locator('.smartdlg input[name="name"]').fill(name);
      await page.locator('.smartdlg input[name="words"]').fill('违约金');
      await byAction('smart.save').click();
      await page.waitForSelector('.smartdlg', { state: 'detached', timeout: WAIT_MS });
      await page.waitForFunction((n) => document.activeElement?.matches('.files-side [data-smart-id]')
        && document.activeElement.textContent.includes(n), name, { timeout: WAIT_MS })
        .catch(async () => assert.fail(`${layout}: after Create the focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))}`));

      await dragIn();
      await h.drop('drop', [path.join(h.home, 'Desktop')]);
      await page.waitForSelector('.ndrop-dlg', { timeout: WAIT_MS });
      await page.keyboard.press('Escape');
      await page.waitForSelector('.ndrop-dlg', { state: 'detached', timeout: WAIT_MS });
      const at = await page.evaluate(() => {
        const e = document.activeElement;
        return !e || e === document.body ? 'the body' : e.closest('.content, .ncontent') ? 'in' : e.outerHTML.slice(0, 120);
      });
      assert.equal(at, 'in', `${layout}: after Escape in the drop dialog the focus is on ${at}`);
    }
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
  });

  /**
   * Each name box matched by `sel` that is under a third of its row (the
   * closest element matched by `row`, when given), or whose drawn lines break
   * inside a word (`breaksInsideWords`). Each finding names the text.
   */
  const nameFaults = async (sel, row) => {
    const boxes = await page.evaluate(([s, rowSel]) => [...document.querySelectorAll(s)].flatMap((e) => {
      const box = e.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) return [];
      const r = rowSel ? e.closest(rowSel)?.getBoundingClientRect() : null;
      const lines = [];
      let top = null;
      const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        for (let i = 0; i < n.length; i += 1) {
          const range = document.createRange();
          range.setStart(n, i);
          range.setEnd(n, i + 1);
          const q = range.getBoundingClientRect();
          if (q.width === 0 && q.height === 0) continue;
          const y = Math.round(q.top);
          if (top === null || y > top + 2) {
            lines.push('');
            top = y;
          }
          lines[lines.length - 1] += n.data[i];
        }
      }
      return [{ text: e.textContent, width: Math.round(box.width), row: r ? Math.round(r.width) : 0, lines }];
    }), [sel, row]);
    const out = [];
    for (const b of boxes) {
      if (b.width * 3 < b.row) out.push(`"${b.text}" has ${b.width} px of a ${b.row} px row`);
      for (const w of breaksInsideWords(b.lines)) out.push(`"${b.text}" breaks ${w}`);
    }
    return out;
  };

  await h.step('on every screen at 900, 1100 and 1360 px in both languages and layouts no name gets under a third of its row nor breaks inside a word', async () => {
    need();
    const rule = { words: ['contract'], onlyName: false, syn: true, exclude: [], exts: [], sources: [], time: null };
    const made = await h.seed('smart.create', { name: 'budget papers', color: 'green', rule });
    const id = made?.id ?? made;
    const { smart } = await h.seed('snapshot.get');
    const preset = (smart ?? []).find((f) => f.id !== id && /^msg\.smart\.presetName$|最近/.test(f.name ?? ''));
    try {
      for (const size of [SMALLEST, SIZES[1], SIZES[0]]) {
        await page.setViewportSize(size);
        for (const lang of LANGS) {
          for (const layout of ['classic', 'new']) {
            const where = `${size.width} ${lang} ${layout}`;
            const faults = [];
            const look = async (what, sel, row) => {
              for (const f of await nameFaults(sel, row)) faults.push(`${what}: ${f}`);
            };
            await fresh(layout, lang);
            if (layout === 'new') {
              await page.locator('.nnavi[data-area="organize"]').click();
              await page.locator('.ncards .ncard').first().waitFor({ timeout: WAIT_MS });
              await look('organize cards', '.ncards .ncard-text > b', null);
              await page.locator('.ncards >> text=budget papers').first().click();
            } else {
              await page.locator('[data-page="files"]').click();
              await page.locator(`[data-smart-id="${id}"]`).click();
            }
            await page.waitForSelector('.smartbar', { timeout: WAIT_MS });
            await page.waitForFunction(() => document.querySelectorAll('.files-rows .frow').length >= 3, null, { timeout: WAIT_MS });
            await look('smart folder rows', '.files-rows .frow-name', '.frow');
            await look('side column', '.files-side .side-name', '.side-item');
            // the bar reads "name: rule" with no gap before the separator
            const gap = await page.locator('.smartbar b').first().evaluate((b) => {
              const next = b.nextSibling;
              if (!next || next.nodeType !== Node.TEXT_NODE) return 'no separator after the name';
              const range = document.createRange();
              range.setStart(next, 0);
              range.setEnd(next, 1);
              return Math.round(range.getBoundingClientRect().left - b.getBoundingClientRect().right);
            });
            assert.ok(typeof gap === 'number' && Math.abs(gap) <= 1, `${where}: the smart bar's separator stands ${gap} px after the name`);
            await h.screenshot(`fit-names-smart-${size.width}`, layout, short(lang));
            // the editor's preview of the same folder
            await byAction('smart.edit').first().click();
            await page.waitForFunction(() => document.querySelectorAll('.smartdlg [data-preview="answer"] .pv-row').length >= 3, null, { timeout: WAIT_MS });
            await look('editor preview', '.smartdlg .pv-row b', '.pv-row');
            await h.screenshot(`fit-names-preview-${size.width}`, layout, short(lang));
            await byAction('smart.cancel').click();
            await page.waitForSelector('.smartdlg', { state: 'detached', timeout: WAIT_MS });
            if (preset) {
              await page.locator(`.files-side [data-smart-id="${preset.id}"]`).click();
              await look('preset folder in the side column', `.files-side [data-smart-id="${preset.id}"] .side-name`, '.side-item');
              await look('preset folder\'s bar', '.smartbar .smartbar-what', '.smartbar');
            }
            // every file of the library
            await page.locator('.files-side .side-item', { hasText: text(lang, 'files.side.all') }).first().click();
            await page.waitForFunction(() => document.querySelectorAll('.files-rows .frow').length >= 3, null, { timeout: WAIT_MS });
            await look('all files', '.files-rows .frow-name', '.frow');
            await h.screenshot(`fit-names-all-${size.width}`, layout, short(lang));
            assert.deepEqual(faults, [], `${where}: ${faults.join("; ")}`);
          }
        }
      }
    } finally {
      await page.setViewportSize(SIZES[0]);
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  });
});
