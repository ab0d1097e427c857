// Browser steps of the page's details in both languages: the tasks page's
// progress grid, the drop dialog's rows, a smart folder saved in the editor
// shown selected, the note dialog's caret, a drop in the browser, and how the
// web shell serves the page (any route gets the page; the stored encoding).
// Run: QV_PROGRAM=<program> node tests/browser/details.steps.mjs

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { NotBuilt, runSteps, WAIT_MS } from './harness.mjs';

const LANGS = [['zh-CN', 'zh'], ['en', 'en']];

await runSteps('details', async (h) => {
  const { page, byAction } = h;
  let ready = false;
  const need = () => { if (!ready) throw new NotBuilt('fs.add_folder'); };
  const setLang = async (lang) => {
    await h.seed('settings.set_lang', { lang });
    await page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: WAIT_MS });
  };
  const open = async (pageId) => {
    await h.open('?ui=classic');
    await page.locator(`[data-page="${pageId}"]`).click();
    await page.waitForSelector(`[data-screen="${pageId}"] .page`, { timeout: WAIT_MS });
  };

  await h.step('setup: first run is over and the fixture folder is a source', async () => {
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await h.open('?ui=classic');
    await h.seed('index.add_sources', { candidates: [] });
    await h.seed('fs.add_folder', { path: h.fixture.dir });
    ready = true;
  });

  await h.step('the web shell answers any page route with the page, and sends the stored encoding as it is', async () => {
    const base = h.shell.base;
    const index = await (await fetch(new URL('/', base), { headers: { 'Accept-Encoding': 'identity' } })).text();
    for (const route of ['/files', '/some/deep/route', '/assets/gone.js']) {
      const r = await fetch(new URL(route, base), { headers: { 'Accept-Encoding': 'identity' } });
      assert.equal(r.status, 200, route);
      assert.equal(await r.text(), index, route);
    }
    const assets = [...index.matchAll(/(?:src|href)="(\/[^"]+)"/g)].map((m) => m[1]);
    assert.ok(assets.length >= 2, `assets: ${assets}`);
    for (const a of assets) {
      const br = await fetch(new URL(a, base), { headers: { 'Accept-Encoding': 'gzip, deflate, br, zstd' } });
      assert.equal(br.headers.get('content-encoding'), 'br', a);
      const plain = await fetch(new URL(a, base), { headers: { 'Accept-Encoding': 'identity' } });
      assert.equal(plain.headers.get('content-encoding'), null, a);
      assert.equal(await br.text(), await plain.text(), a); // the same bytes once decoded
    }
    // A route of the page loads the page itself in the browser.
    await page.goto(`${base}files/anything${h.url('').slice(base.length)}`);
    await page.waitForSelector('#root > *', { timeout: WAIT_MS });
  });

  for (const [lang, short] of LANGS) {
    await h.step(`${short}: the tasks page lays each progress row out on its four columns`, async () => {
      need();
      await h.seed('index.pause', { on: true });
      const extra = path.join(h.home, 'Desktop', `queued-${short}`);
      fs.mkdirSync(extra, { recursive: true });
      for (let i = 0; i < 3; i += 1) fs.writeFileSync(path.join(extra, `n${i}.txt`), `note ${i}\n`);
      await h.seed('fs.add_folder', { path: extra });
      await setLang(lang);
      await open('tasks');
      await page.waitForSelector('.tprog .tprog-row', { timeout: 60_000 });
      const columns = await page.locator('.tprog .tprog-row').first()
        .evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').slice(1));
      assert.deepEqual(columns, lang === 'en' ? ['230px', '100px', '160px'] : ['260px', '110px', '110px']);
      const cells = await page.locator('.tprog .tprog-row').first().evaluate((e) => [...e.children].map((c) => c.className));
      assert.equal(cells.length, 4, `cells: ${cells}`);
      await h.screenshot('tasks-progress', 'classic', short);
      await h.seed('index.pause', { on: false });
    });
  }

  await h.step('at 1100×700 the scans row of the tasks page shows its title and its note whole, in both languages and layouts', async () => {
    need();
    const scans = path.join(h.home, 'Desktop', 'scans');
    fs.mkdirSync(scans, { recursive: true });
    // An image: searchable by its name, its text waits to be read.
    fs.writeFileSync(path.join(scans, 'receipt photo.png'), Buffer.concat([Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'), Buffer.from('pixels')]));
    await h.seed('fs.add_folder', { path: scans });
    await page.setViewportSize({ width: 1100, height: 700 });
    try {
      for (const [lang, short] of LANGS) {
        await setLang(lang);
        for (const layout of ['classic', 'new']) {
          await h.open(`?ui=${layout}`);
          await page.locator(layout === 'classic' ? '[data-page="tasks"]' : '[data-action="v2.dock"]').click();
          const row = page.locator('.tprog-row[data-kind="ocr"]');
          await row.waitFor({ timeout: 60_000 });
          // Every line of the row's text lies inside its cell, and nothing in the cell is cut.
          const cut = await row.locator('.gn').evaluate((cell) => {
            const box = cell.getBoundingClientRect();
            const out = [];
            for (const e of [cell, ...cell.querySelectorAll('*')]) {
              if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).display !== 'inline') out.push(`${e.tagName} holds ${e.scrollWidth} px in ${e.clientWidth}`);
              if (getComputedStyle(e).textOverflow === 'ellipsis' && getComputedStyle(e).overflow !== 'visible') out.push(`${e.tagName} ends in "…"`);
            }
            const range = document.createRange();
            range.selectNodeContents(cell);
            for (const r of range.getClientRects()) {
              if (r.width > 0 && (r.right > box.right + 0.5 || r.bottom > box.bottom + 0.5)) out.push(`text at ${Math.round(r.left)}..${Math.round(r.right)} past ${Math.round(box.right)}`);
            }
            return [...new Set(out)];
          });
          const text = await row.locator('.gn').innerText();
          assert.deepEqual(cut, [], `${lang} ${layout}: ${text}`);
          assert.ok(text.split('\n').filter((l) => l.trim() !== '').length >= 2, `${lang} ${layout}: the note stands under the title: ${JSON.stringify(text)}`);
          await h.screenshot('tasks-scans-1100', layout, short);
        }
      }
    } finally {
      await page.setViewportSize({ width: 1360, height: 860 });
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  });

  await h.step('the tasks page\'s "open containing folder" shows it is working until its answer', async () => {
    need();
    await setLang('en');
    try {
      await open('tasks');
      const reveal = page.locator('.tprob-row [data-action="tasks.reveal"]').first();
      await reveal.waitFor({ timeout: 60_000 });
      // What the button showed between the click and the answer, recorded as it changed.
      await reveal.evaluate((b) => {
        window.qvBusySeen = [];
        new MutationObserver(() => window.qvBusySeen.push(`${b.getAttribute('data-busy')}/${b.disabled}/${b.querySelector('.spin') !== null}`))
          .observe(b, { attributes: true, childList: true, subtree: true });
      });
      const reveals = h.sent('files.reveal').length;
      await reveal.click();
      await h.waitSent('files.reveal', reveals + 1);
      await page.waitForFunction(() => document.querySelector('.tprob-row [data-action="tasks.reveal"]')?.getAttribute('data-busy') === null
        && window.qvBusySeen.length > 0, null, { timeout: WAIT_MS }).catch(() => {});
      const seen = await page.evaluate(() => window.qvBusySeen);
      assert.ok(seen.includes('true/true/true'), `the button while it worked: ${JSON.stringify(seen)}`);
      assert.equal(await reveal.getAttribute('data-busy'), null, 'the sign goes once the folder is shown');
      assert.equal(await reveal.isDisabled(), false);
    } finally {
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  });

  for (const [lang, short] of LANGS) {
    await h.step(`${short}: the drop dialog's rows name their folder, files and source`, async () => {
      need();
      await setLang(lang);
      await h.open('?ui=classic');
      const folder = path.join(h.home, 'Desktop', `reports-${short}`);
      fs.mkdirSync(folder, { recursive: true });
      const files = ['a.txt', 'b.md'].map((n) => path.join(folder, n));
      for (const f of files) fs.writeFileSync(f, 'words\n');
      const nested = path.join(h.fixture.dir, `inner-${short}`);
      fs.mkdirSync(nested, { recursive: true });
      // a drag enters first, as in the window; its cover says the page's event
      // stream is connected, so the drop is not pushed before it is
      for (const end = Date.now() + WAIT_MS; ;) {
        await h.drop('enter');
        if (await page.waitForSelector('.ndrop-over', { timeout: 1000 }).then(() => true, () => false)) break;
        assert.ok(Date.now() < end, 'a drag over the window shows no cover');
      }
      await h.drop('drop', [...files, nested]);
      await page.waitForSelector('.ndrop-dlg', { timeout: WAIT_MS });
      const parent = page.locator('[data-group="parents"] .ndrop-row').first();
      const title = await parent.locator('b, .ndrop-name, .ndrop-rtext > :first-child').first().innerText();
      assert.ok(title.includes(`reports-${short}`), `parent title: ${title}`);
      const note = await parent.locator('.ndrop-note').innerText();
      for (const part of [folder, '2', 'a.txt', 'b.md']) assert.ok(note.includes(part), `"${part}" in ${note}`);
      const nestedNote = await page.locator('[data-group="nested"] .ndrop-note').first().innerText();
      assert.ok(nestedNote.includes('fixture'), `the containing source's label in ${nestedNote}`);
      assert.ok(!/chosen above|上面选中/.test(nestedNote), nestedNote);
      await h.screenshot('drop-dialog', 'classic', short);
      await byAction('v2.drop.cancel').click();
      await page.waitForSelector('.ndrop-dlg', { state: 'detached', timeout: WAIT_MS });
    });
  }

  for (const [lang, short] of LANGS) {
    await h.step(`${short}: a drop in the browser tells the person to choose the folder`, async () => {
      await setLang(lang);
      await h.open('?ui=new');
      await page.waitForSelector('.nui .nside', { timeout: WAIT_MS });
      const before = page.url();
      const taken = await page.evaluate(() => {
        const dt = new DataTransfer();
        dt.items.add(new File(['x'], 'dropped.txt', { type: 'text/plain' }));
        const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
        document.body.dispatchEvent(over);
        const drop = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
        document.body.dispatchEvent(drop);
        return over.defaultPrevented && drop.defaultPrevented;
      });
      assert.equal(taken, true, 'the page takes the drop, so the browser does not open the file');
      await h.waitText('.toasts .toast', lang === 'en' ? 'Choose folder' : '选择文件夹');
      assert.equal(page.url(), before);
      assert.equal(await page.locator('.ndrop-dlg').count(), 0);
    });
  }

  for (const [lang, short] of LANGS) {
    await h.step(`${short}: a smart folder saved in the editor is shown, selected`, async () => {
      need();
      await setLang(lang);
      await open('files');
      const name = `invoices-${short}`;
      await byAction('smart.new').click();
      await page.waitForSelector('.smartdlg', { timeout: WAIT_MS });
      await page.fill('.smartdlg input[name="name"]', name);
      await page.fill('.smartdlg input[name="words"]', 'invoice');
      await page.waitForSelector('.smart-preview [data-preview="answer"]', { timeout: WAIT_MS });
      await byAction('smart.save').click();
      await page.waitForSelector('.smartdlg', { state: 'detached', timeout: WAIT_MS });
      // The side column lists the folder once the snapshot brings it; by then
      // the page must not have gone back to "all".
      await page.waitForSelector(`.side-item >> text=${name}`, { timeout: WAIT_MS });
      await page.waitForSelector(`.side-item.on >> text=${name}`, { timeout: WAIT_MS });
    });
  }

  for (const [lang, short] of LANGS) {
    await h.step(`${short}: the note dialog opens with the caret in its title`, async () => {
      need();
      await setLang(lang);
      await open('home');
      await byAction('top.note').click();
      await page.waitForSelector('.notedlg', { timeout: WAIT_MS });
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-field') === 'note-title', null, { timeout: WAIT_MS });
      await page.keyboard.type('typed at once');
      assert.equal(await page.locator('[data-field="note-title"]').inputValue(), 'typed at once');
      await byAction('note.cancel').click();
      await page.waitForSelector('.notedlg', { state: 'detached', timeout: WAIT_MS });
    });
  }
});
