// Browser steps of the page's geometry where boxes crowd each other: the three
// object tiles of a mail in Files › Email items stay inside their detail, and
// the search preview's last line is never under the new layout's task dock.
// Each check runs in both languages, both layouts where the part shows in
// both, and at the window's usual and smallest sizes. A real account on the
// Dovecot fixture feeds the mail; the step skips, saying so, without Dovecot.
// Run: QV_PROGRAM=<program> node tests/browser/geometry.steps.mjs

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { NotBuilt, runSteps, WAIT_MS } from './harness.mjs';
import { fixtureMails, startDovecot } from './dovecot.mjs';

/** Skips a step for a reason other than a missing command. */
class Unavailable extends NotBuilt {
  constructor(reason) {
    super('');
    this.message = reason;
  }
}

const SIZES = [{ width: 1360, height: 860 }, { width: 1100, height: 700 }];
// A subject far longer than the mail detail's title line.
const LONG_SUBJECT = 'Important: quarterly budget review final version with all appendices attached for approval';

/** Yesterday at this local time. */
function yesterdayAt(hours, minutes) {
  const d = new Date();
  d.setDate(d.getDate() - 1);
  d.setHours(hours, minutes, 0, 0);
  return d;
}
const LANGS = ['zh-CN', 'en'];
const short = (lang) => (lang === 'en' ? 'en' : 'zh');

await runSteps('geometry', async (h) => {
  const { page } = h;
  let dovecot = null;
  let dovecotSkip = 'dovecot not started';

  /** The page loaded afresh in `layout`, showing `lang`. */
  async function fresh(layout, lang) {
    await h.seed('settings.set_lang', { lang });
    await h.open(`?ui=${layout}`);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang, { timeout: WAIT_MS });
  }

  /** Searches from the shortcut box for `q` and opens the first hit holding `hit` in the preview. */
  async function openHit(q, hit) {
    await page.keyboard.press('Control+k');
    const input = page.locator('.sinput');
    await input.waitFor({ timeout: WAIT_MS });
    await input.fill(q);
    await input.press('Enter');
    await page.locator('.shit', { hasText: hit }).first().click({ timeout: WAIT_MS });
  }

  /** Runs `fn` at each size, then gives the window its usual size back even after a failure. */
  async function eachSize(fn) {
    try {
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await fn(size);
      }
    } finally {
      await page.setViewportSize(SIZES[0]);
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  }

  await h.step('setup: the first run ends on a library of one long contract, many short hits and a damaged file', async () => {
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await h.seed('index.add_sources', { candidates: [] });
    const dir = path.join(h.root, 'geometry-library');
    fs.mkdirSync(dir, { recursive: true });
    // one hit whose passage is long enough that the preview must scroll inside itself, and
    // enough short hits that the list runs past the window, so the preview stays in view beside it
    const lines = Array.from({ length: 60 }, (_, i) => `第 ${i + 1} 条 违约金 penalty clause ${i + 1}`);
    fs.writeFileSync(path.join(dir, 'long-contract.txt'), `${lines.join('\n')}\n`);
    for (let i = 0; i < 24; i += 1) fs.writeFileSync(path.join(dir, `note-${i}.txt`), `违约金 note ${i}\n`);
    // written last, so it leads home's recent files with its long failure text
    fs.writeFileSync(path.join(dir, 'damaged-report.docx'), crypto.randomBytes(2048));
    await h.seed('fs.add_folder', { path: dir });
    for (const end = Date.now() + 60_000; ; await page.waitForTimeout(300)) {
      const r = await h.seed('search.query', { q: '违约金' });
      const hits = r?.hits ?? r?.items ?? r;
      if (Array.isArray(hits) && hits.length >= 25) break;
      assert.ok(Date.now() < end, `the library is not searchable: ${JSON.stringify(r).slice(0, 200)}`);
    }
  });

  await h.step('the search preview\'s last line and buttons stay clear of the task dock, scrolled to the end of the preview', async () => {
    await eachSize(async (size) => {
      for (const lang of LANGS) {
        await fresh('new', lang);
        await openHit('违约金', 'long-contract');
        await page.waitForSelector('.spv .spv-btns', { timeout: WAIT_MS });
        await page.locator('.ndock').waitFor({ timeout: WAIT_MS });
        // each place a reader leaves the page at: as it opened, half way down the list, and at its end;
        // at each the preview scrolled to its own end must show its end above the dock and inside the window
        // as it opens, before any scrolling, its buttons show whole inside the preview
        const cut = await page.evaluate(() => {
          const view = document.querySelector('.sside').getBoundingClientRect();
          return [...document.querySelectorAll('.spv-btns .act')].map((b) => [b.textContent, b.getBoundingClientRect()])
            .filter(([, r]) => r.top < view.top - 0.5 || r.bottom > Math.min(view.bottom, window.innerHeight) + 0.5)
            .map(([name, r]) => `${name} at ${Math.round(r.top)}..${Math.round(r.bottom)}, the preview ends at ${Math.round(view.bottom)}`);
        });
        assert.deepEqual(cut, [], `${size.width}×${size.height} ${lang}: the preview's buttons as it opens`);
        for (const at of [0, 0.5, 1]) {
          await page.evaluate((frac) => {
            const content = document.querySelector('.ncontent');
            content.scrollTop = (content.scrollHeight - content.clientHeight) * frac;
          }, at);
          // the page settles on the frame after a scroll, as it does for the reader
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          const seen = await page.evaluate(() => {
            const side = document.querySelector('.sside');
            side.scrollTop = side.scrollHeight;
            const dock = document.querySelector('.ndock').getBoundingClientRect();
            const text = document.querySelector('.spv-text');
            // the found text's end scrolled into the preview's middle, as a reader would
            const mid = document.querySelector('.spv-mid');
            mid.scrollTop += Math.max(0, text.getBoundingClientRect().bottom - mid.getBoundingClientRect().bottom);
            const textView = mid.getBoundingClientRect();
            const range = document.createRange();
            range.selectNodeContents(text);
            const rects = [...range.getClientRects()].filter((r) => r.height > 0);
            const last = rects.at(-1);
            const boxes = { 'last line': last, ...Object.fromEntries([...document.querySelectorAll('.spv-btns .act')].map((b) => [b.textContent, b.getBoundingClientRect()])) };
            const view = side.getBoundingClientRect();
            const wrong = [];
            for (const [name, r] of Object.entries(boxes)) {
              // what the preview shows of it: clipped by its own scrolling box and the window
              // (the found text scrolls in the preview's middle too)
              const own = name === 'last line' ? textView : view;
              const top = Math.max(r.top, view.top, own.top);
              const bottom = Math.min(r.bottom, view.bottom, own.bottom, window.innerHeight);
              if (bottom - top < r.height - 1) wrong.push(`${name} cut off (${Math.round(r.top)}..${Math.round(r.bottom)}, shown ${Math.round(top)}..${Math.round(bottom)})`);
              else if (r.bottom > dock.top && r.top < dock.bottom && r.right > dock.left && r.left < dock.right) wrong.push(`${name} under the dock`);
            }
            return wrong;
          });
          if (at === 0) await h.screenshot(`geometry-search-${size.width}`, 'new', short(lang));
          assert.deepEqual(seen, [], `${size.width}×${size.height} ${lang}, page scrolled ${at * 100}%`);
        }
      }
    });
  });

  await h.step('setup: the Dovecot fixture serves the seeded inbox and its account is checked', async () => {
    const caDir = fs.readdirSync(h.root).find((n) => n.startsWith('ca-'));
    if (!caDir) throw new Unavailable('the harness made no test CA');
    const tls = { cert: path.join(h.root, caDir, 'peer.pem'), key: path.join(h.root, caDir, 'peer.key') };
    const mails = [...fixtureMails(new Date(), 0),
      { key: 'long', from: 'Finance <finance@example.com>', subject: LONG_SUBJECT, date: new Date(Date.now() - 3_600_000), body: 'The budget for approval.' },
      // the longest time the mail list shows: "Yesterday 14:33"
      { key: 'yesterday', from: 'Team <team@example.com>', subject: 'Minutes', date: yesterdayAt(14, 33), body: 'The minutes.' }];
    const started = await startDovecot({ tls, mails });
    if (started.skip) {
      dovecotSkip = started.skip;
      throw new Unavailable(started.skip);
    }
    dovecot = started;
    await h.seed('mail.add_account', { kind: 'imap', address: dovecot.user, password: dovecot.password, host: '127.0.0.1', port: dovecot.port });
    for (const end = Date.now() + 120_000; ; await page.waitForTimeout(500)) {
      const s = await h.seed('mail.b_state', { offset: 0, limit: 100 });
      if (s.sources.some((x) => x.subject === 'Quote attached')) break;
      assert.ok(Date.now() < end, `no indexed mail: ${JSON.stringify(s).slice(0, 300)}`);
    }
  });

  await h.step('the three object tiles of a mail stay inside its detail and their section', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    const { sources } = await h.seed('mail.b_state', { offset: 0, limit: 100 });
    const id = sources.find((x) => x.subject === 'Quote attached').id;
    await eachSize(async (size) => {
      for (const lang of LANGS) {
        for (const layout of ['classic', 'new']) {
          await fresh(layout, lang);
          if (layout === 'new') {
            await page.locator('.nnavi[data-area="collect"]').click({ timeout: WAIT_MS });
            await page.locator('[data-action="v2.all_files"]').first().click({ timeout: WAIT_MS });
          } else {
            await page.locator('.side [data-page="files"]').click({ timeout: WAIT_MS });
          }
          await page.locator(`[data-section="mailb"] .mailb-list .mrow[data-source="${id}"]`).click({ timeout: WAIT_MS });
          const detail = page.locator(`[data-section="mailb"] .mailb-detail[data-source="${id}"]`);
          await detail.locator('[data-obj="copy"]').waitFor({ timeout: WAIT_MS });
          await detail.scrollIntoViewIfNeeded();
          const out = await page.evaluate(() => {
            const box = (e) => e.getBoundingClientRect();
            const card = box(document.querySelector('[data-section="mailb"]'));
            // the card's own inset is the one its heading keeps from its border
            const inset = box(document.querySelector('[data-section="mailb"] > .mh .title')).left - card.left;
            const inner = { left: card.left + inset, right: card.right - inset };
            const detailBox = box(document.querySelector('[data-section="mailb"] .mailb-detail'));
            const wrong = [];
            for (const tile of document.querySelectorAll('[data-section="mailb"] .mailb-obj')) {
              const r = box(tile);
              for (const [name, p] of [['detail', detailBox], ['card, less its inset', inner]]) {
                if (r.left < p.left - 0.5 || r.right > p.right + 0.5) wrong.push(`${tile.dataset.obj} ${Math.round(r.left)}..${Math.round(r.right)} outside its ${name} ${Math.round(p.left)}..${Math.round(p.right)}`);
              }
              // nor does a tile's own text run past its border
              for (const child of tile.children) {
                const c = box(child);
                if (c.right > r.right + 0.5 || child.scrollWidth > child.clientWidth + 1) wrong.push(`${tile.dataset.obj}: its text runs out`);
              }
            }
            return wrong;
          });
          assert.deepEqual(out, [], `${size.width}×${size.height} ${lang} ${layout}`);
          await h.screenshot(`geometry-mail-objects-${size.width}`, layout, short(lang));
        }
      }
    });
  });

  await h.step('the mail detail of a long subject keeps its close button inside the dialog at the end of the head\'s row, and its title inside its box', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    await eachSize(async (size) => {
      for (const lang of LANGS) {
        await fresh('classic', lang);
        await page.locator('[data-action="mail.list"]').first().click({ timeout: WAIT_MS });
        await page.locator('.modal.maillist .mlr', { hasText: 'Minutes' }).first().waitFor({ timeout: WAIT_MS });
        // every time in the list is shown whole
        const cut = await page.evaluate(() => [...document.querySelectorAll('.modal.maillist .mlr > :first-child')]
          .filter((e) => e.scrollWidth > e.clientWidth).map((e) => `"${e.textContent}" holds ${e.scrollWidth} px in ${e.clientWidth} px`));
        assert.deepEqual(cut, [], `${size.width}×${size.height} ${lang}: the mail list's times`);
        await page.locator('.modal.maillist .mlr', { hasText: 'quarterly budget review' }).first().click({ timeout: WAIT_MS });
        await page.waitForSelector('.modal.maildlg', { timeout: WAIT_MS });
        const wrong = await page.evaluate((subject) => {
          const dlg = document.querySelector('.modal.maildlg');
          const head = dlg.querySelector('.mh');
          const title = head.querySelector('.title');
          const close = head.querySelector('button');
          const [d, hd, t, c] = [dlg, head, title, close].map((e) => e.getBoundingClientRect());
          const out = [];
          if (c.left < d.left || c.right > d.right || c.top < d.top || c.bottom > d.bottom) out.push(`the close button ${Math.round(c.left)}..${Math.round(c.right)} is outside the dialog ${Math.round(d.left)}..${Math.round(d.right)}`);
          if (Math.abs(c.right - hd.right) > 1) out.push(`the close button ends at ${Math.round(c.right)}, the head at ${Math.round(hd.right)}`);
          if (c.top > hd.top + 8) out.push(`the close button sits ${Math.round(c.top - hd.top)} px below the head's top: not on its first row`);
          if (t.right > c.left + 0.5) out.push('the title runs into the close button');
          if (title.scrollWidth > title.clientWidth + 1) out.push(`the title has ${title.scrollWidth} px of text in ${title.clientWidth} px`);
          if (dlg.scrollWidth > dlg.clientWidth + 1) out.push(`the dialog is ${dlg.scrollWidth} px wide in its ${dlg.clientWidth} px box`);
          const shown = title.textContent.trim();
          if (shown !== subject && !shown.endsWith('…')) out.push(`the title reads ${JSON.stringify(shown)}: neither whole nor ending with "…"`);
          return out;
        }, LONG_SUBJECT);
        assert.deepEqual(wrong, [], `${size.width}×${size.height} ${lang}`);
        await h.screenshot(`geometry-mail-detail-${size.width}`, 'classic', short(lang));
        await page.locator('.modal.maildlg .mh button').click();
        await page.keyboard.press('Escape');
      }
    });
  });

  await h.step('a mail hit\'s preview is a panel whose heading stays clear of its close button and its edges', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    await eachSize(async (size) => {
      for (const lang of LANGS) {
        await fresh('new', lang);
        await openHit('quote', 'Quote attached');
        await page.locator('.mailb-hit .mailb-actions').waitFor({ timeout: WAIT_MS });
        const wrong = await page.evaluate(() => {
          const pane = document.querySelector('.mailb-hit').getBoundingClientRect();
          const title = document.querySelector('.mailb-hit > .mh .title');
          const close = document.querySelector('.mailb-hit > .mh button').getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(title);
          const text = [...range.getClientRects()].filter((r) => r.width > 0);
          const out = [];
          if (text.some((r) => r.right > close.left && r.left < close.right && r.bottom > close.top && r.top < close.bottom)) out.push('the heading runs under the close button');
          // the pane's content keeps an inset from its border, as the file preview's does
          for (const e of document.querySelectorAll('.mailb-hit > *')) {
            const r = e.getBoundingClientRect();
            if (r.left < pane.left + 8 || r.right > pane.right - 8) out.push(`${e.className} touches the pane's edge`);
          }
          return out;
        });
        assert.deepEqual(wrong, [], `${size.width}×${size.height} ${lang}`);
        await h.screenshot(`geometry-mail-hit-${size.width}`, 'new', short(lang));
      }
    });
  });

  await h.step('home with a failed file and the mail cards of home, tasks and settings keep within the page\'s width; the contact field shows its example', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    await eachSize(async (size) => {
      for (const lang of LANGS) {
        await fresh('classic', lang);
        for (const [name, card] of [['home', '[data-card="mail"] .mline'], ['tasks', '[data-card="mail-history"] .hrow'], ['settings', '[data-card="mailb-policy"]']]) {
          await page.locator(`.side [data-page="${name}"]`).click({ timeout: WAIT_MS });
          if (name === 'settings') await page.locator('[data-action="settings.section"][data-sec="mail"]').click({ timeout: WAIT_MS });
          await page.locator(card).first().waitFor({ timeout: WAIT_MS });
          // a card's one-line text must not widen its column past the page: the page would scroll sideways
          const wider = await page.evaluate(() => {
            const content = document.querySelector('.content');
            const edge = content.getBoundingClientRect().right;
            const out = [...content.querySelectorAll('.card')].filter((c) => c.getBoundingClientRect().right > edge + 0.5)
              .map((c) => (c.textContent ?? '').slice(0, 40));
            return { scrolls: content.scrollWidth > content.clientWidth + 1, out };
          });
          assert.deepEqual(wider, { scrolls: false, out: [] }, `${size.width}×${size.height} ${lang} ${name}`);
          if (name === 'settings') {
            // the important-contact field shows its whole example address while empty
            const room = await page.locator('input[name="vip"]').evaluate((e) => {
              const cs = getComputedStyle(e);
              const ctx = document.createElement('canvas').getContext('2d');
              ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
              const inner = e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
              return { text: Math.ceil(ctx.measureText(e.placeholder).width), inner };
            });
            assert.ok(room.text <= room.inner, `${size.width}×${size.height} ${lang}: the example address is cut (${room.text} > ${room.inner})`);
          }
          await page.locator(card).first().scrollIntoViewIfNeeded();
          await h.screenshot(`geometry-mail-${name}-${size.width}`, 'classic', short(lang));
        }
      }
    });
  });

  if (dovecot) await dovecot.stop();
});
