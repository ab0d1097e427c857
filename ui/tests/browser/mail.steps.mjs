// Browser steps of the mail screens without a mail server: the empty home
// card, the history's empty text, the mail index home card, the wizard's test
// arguments and the important-contact field. With Dovecot on 127.0.0.1 a real
// account, added through the wizard, then feeds the home card, Files › Email
// items (saved copies, opening one, deleting an index), the tasks card, a mail
// hit's preview, the index card's reindex and the account's removal. The
// screens of the real account are also read in English (then back in Chinese)
// and shot in both languages, Files and settings in both layouts. A step
// skips, saying so, while the mail commands or the screen that hosts the mail
// part are still missing.
// Run: QV_PROGRAM=<program> node tests/browser/mail.steps.mjs

import assert from 'node:assert/strict';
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

await runSteps('mail', async (h) => {
  const { page } = h;
  const byAction = (a) => page.locator(`[data-action="${a}"]`);

  /** Opens a page of the classic layout and waits for a mail part on it; skips when its host is still a stand-in. */
  async function openHost(pageName, selector) {
    await page.goto(h.url('?ui=classic'));
    await page.reload(); // the same address is only a jump within the page; a dialog left open would cover the sidebar
    await page.locator(`.side [data-page="${pageName}"]`).click({ timeout: WAIT_MS });
    if (pageName === 'settings') await page.locator('[data-action="settings.section"][data-sec="mail"]').click({ timeout: WAIT_MS });
    const found = await page.waitForSelector(selector, { timeout: WAIT_MS }).then(() => true, () => false);
    if (!found) throw new NotBuilt(`the ${pageName} screen hosting ${selector}`);
  }

  let dovecot = null;
  let dovecotSkip = 'dovecot not started';
  /** The mailbox as seeded, before any program read it. */
  let mailboxAtStart = null;

  await h.step('the first run ends', async () => {
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await h.seed('index.add_sources', { candidates: [] });
  });

  await h.step('without accounts the home card offers adding a mailbox, which opens the wizard in settings', async () => {
    await h.seed('mail.state');
    await openHost('home', '[data-card="mail"]');
    await h.waitText('[data-card="mail"]', '只读检查：不会把邮件标成已读');
    await byAction('mail.add_first').click();
    await page.waitForSelector('.modal.mailwiz', { timeout: WAIT_MS });
  });

  await h.step('the check history says no check ran yet', async () => {
    await h.seed('mail.state');
    await openHost('tasks', '[data-card="mail-history"]');
    await h.waitText('[data-card="mail-history"]', '还没检查过。');
  });

  await h.step('the mail index home card shows four zeros and a disabled view link', async () => {
    await h.seed('mail.b_state', { offset: 0, limit: 100 });
    await openHost('home', '[data-card="mailb-home"]');
    await page.waitForFunction(() => document.querySelectorAll('[data-card="mailb-home"] .mailb-fig b').length === 4, null, { timeout: WAIT_MS });
    const figs = await page.locator('[data-card="mailb-home"] .mailb-fig b').allInnerTexts();
    assert.deepEqual(figs, ['0', '0', '0', '0']);
    assert.equal(await page.locator('[data-card="mailb-home"] [data-action="mailb.open_detail"]').isDisabled(), true);
  });

  /** Screenshots and checks of the mail parts in their hosts, in the language set. */
  async function readsWell(short) {
    await openHost('home', '[data-card="mailb-home"] .mailb-fig');
    await page.waitForFunction((l) => document.documentElement.lang.startsWith(l), short, { timeout: WAIT_MS });
    await page.waitForSelector('[data-card="mail"]', { timeout: WAIT_MS });
    await h.screenshot('home-mail', 'classic', short);
    await h.a11y();
    await openHost('settings', '[data-section="mail"]');
    await page.waitForSelector('.set-body[data-section="mail"] [data-card="mailb-policy"]', { timeout: WAIT_MS });
    await h.screenshot('settings-mail', 'classic', short);
    await h.a11y();
    await byAction('mail.add').click();
    await page.waitForSelector('.modal.mailwiz', { timeout: WAIT_MS });
    await h.screenshot('mail-wizard', 'classic', short);
    await h.a11y('.modal.mailwiz .title');
    await page.locator('.modal.mailwiz .mh button[aria-label]').last().click();
    await page.waitForSelector('.modal.mailwiz', { state: 'detached', timeout: WAIT_MS });
  }
  for (const lang of ['zh-CN', 'en']) {
    await h.step(`the mail parts read well inside home and settings in ${lang}`, async () => {
      await h.seed('mail.state');
      await h.seed('settings.set_lang', { lang });
      try {
        await readsWell(lang === 'en' ? 'en' : 'zh');
      } finally {
        await h.seed('settings.set_lang', { lang: 'zh-CN' });
      }
    });
  }

  await h.step('a bad address tested against 127.0.0.1 sends port 993 and keeps save disabled', async () => {
    await h.seed('mail.state');
    await openHost('settings', '[data-section="mail"]');
    await byAction('mail.add').click();
    await page.locator('[data-kind="imap"]').click();
    await byAction('mail.wizard_next').click();
    await page.fill('input[name="address"]', 'not-an-address');
    await page.fill('input[name="host"]', '127.0.0.1');
    await page.fill('input[name="port"]', 'abc');
    await page.locator('[data-step="2"] [data-action="mail.wizard_next"]').click();
    await byAction('mail.wizard_test').click();
    await h.waitText('.mres.bad', '邮箱地址的格式不对。');
    const sent = h.sent('mail.test');
    assert.equal(sent[sent.length - 1].args.port, 993);
    assert.equal(await byAction('mail.wizard_save').isDisabled(), true);
  });

  await h.step('an important contact is saved trimmed and lower-cased; a bad one warns and stays', async () => {
    await h.seed('mail.state');
    await openHost('settings', '[data-section="mail"]');
    const field = page.locator('input[name="vip"]');
    await field.fill('  Boss@Example.COM ');
    await field.press('Enter');
    await page.waitForSelector('[data-vip="boss@example.com"]', { timeout: WAIT_MS });
    const sent = h.sent('mail.set_settings');
    assert.ok(sent[sent.length - 1].args.vip.includes('boss@example.com'));
    assert.equal(await field.inputValue(), '');
    await field.fill('abc');
    await byAction('mail.vip_add').click();
    await h.waitText('.toast, [role="status"]', '邮箱');
    assert.equal(await field.inputValue(), 'abc');
  });


  await h.step('the Dovecot fixture serves the seeded inbox over TLS the program trusts', async () => {
    // The harness's test CA signed a certificate for 127.0.0.1; the program trusts that CA through SSL_CERT_FILE.
    const caDir = fs.readdirSync(h.root).find((n) => n.startsWith('ca-'));
    if (!caDir) throw new Unavailable('the harness made no test CA');
    const tls = { cert: path.join(h.root, caDir, 'peer.pem'), key: path.join(h.root, caDir, 'peer.key') };
    const started = await startDovecot({ tls, mails: fixtureMails(new Date(), 1000) });
    if (started.skip) {
      dovecotSkip = started.skip;
      throw new Unavailable(started.skip);
    }
    dovecot = started;
    mailboxAtStart = dovecot.state();
    assert.equal(mailboxAtStart.split('\n').filter((l) => l.startsWith('uid:')).length, 1005);
  });

  /**
   * The list dialog's row holding `text`. The list draws only the rows in view,
   * so it is scrolled from the top until the row is drawn.
   */
  async function listRow(text) {
    const list = page.locator('.modal.maillist');
    await list.waitFor({ timeout: WAIT_MS });
    await list.evaluate((e) => { e.scrollTop = 0; });
    for (;;) {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const row = page.locator('.modal.maillist .mlr', { hasText: text });
      if (await row.count() > 0) return row.first();
      const moved = await list.evaluate((e) => {
        const before = e.scrollTop;
        e.scrollTop += Math.max(64, e.clientHeight * 0.8);
        return e.scrollTop > before;
      });
      if (!moved) throw new Error(`no row "${text}" in the mail list`);
    }
  }

  const shortLang = (lang) => (lang === 'en' ? 'en' : 'zh');
  /** Runs `fn` once per language, then goes back to Chinese even after a failure, so later steps read their Chinese texts. */
  async function eachLang(langs, fn) {
    try {
      for (const lang of langs) {
        await h.seed('settings.set_lang', { lang });
        await fn(shortLang(lang));
      }
    } finally {
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  }
  /** Waits until the page has taken up the language set. */
  const shownIn = (short) => page.waitForFunction((l) => document.documentElement.lang.startsWith(l), short, { timeout: WAIT_MS });
  /**
   * A part shown in English keeps no Chinese text of its own. The fixture's mail
   * is all English; a folder path shown is the user's own and may hold any script.
   */
  async function allEnglish(selector) {
    const text = (await page.locator(selector).allInnerTexts()).join('\n');
    assert.ok(text.trim() !== '', `nothing shown in ${selector}`);
    const left = text.split('\n').filter((l) => /\p{Script=Han}/u.test(l.replace(/(^|\s)\/\S+/gu, ' ')));
    assert.deepEqual(left, [], `Chinese left in ${selector}`);
  }

  const realAccount = () => ({ kind: 'imap', address: dovecot.user, password: dovecot.password, host: '127.0.0.1', port: dovecot.port });
  /**
   * Mail is checked only when a step asks: the program's own timed check, due about half a minute after an
   * account is added, would otherwise run beside a later step and could leave the account marked otherwise.
   */
  async function checksOnlyWhenAsked() {
    await h.seed('mail.set_settings', { interval: 0 });
    assert.equal((await h.seed('mail.state')).settings?.interval, 0);
  }

  /** What testing the real account must answer: read-only, the inbox counted. */
  async function testsReadOnly() {
    const tested = await h.seed('mail.test', realAccount());
    assert.equal(tested.ok, true, JSON.stringify(tested));
    assert.equal(tested.msg, '连接成功：已用只读方式打开收件箱，然后马上退出。没有改动任何邮件。');
    assert.equal(tested.inbox, 1005);
  }

  await h.step('the wizard tests the real account read-only in English and in Chinese, and adding it starts the first check', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    await checksOnlyWhenAsked();
    await testsReadOnly();
    const want = {
      en: ['Connected: the inbox was opened read-only and closed right away. No email was changed.',
        'There are 1,005 emails in the inbox. The first check looks only at the last 10 days.'],
      zh: ['连接成功：已用只读方式打开收件箱，然后马上退出。没有改动任何邮件。', '收件箱里一共 1,005 封。第一次只看最近 10 天的。'],
    };
    await eachLang(['en', 'zh-CN'], async (short) => {
      await openHost('settings', '[data-section="mail"]');
      await shownIn(short);
      await byAction('mail.add').click();
      await page.locator('.modal.mailwiz [data-kind="imap"]').click();
      await page.locator('[data-step="1"] [data-action="mail.wizard_next"]').click();
      await page.fill('input[name="address"]', dovecot.user);
      await page.fill('input[name="host"]', '127.0.0.1');
      await page.fill('input[name="port"]', String(dovecot.port));
      await page.fill('input[name="password"]', dovecot.password);
      await h.screenshot('mail-wizard-password', 'classic', short);
      await h.a11y('.modal.mailwiz .title');
      await page.locator('[data-step="2"] [data-action="mail.wizard_next"]').click();
      await byAction('mail.wizard_test').click();
      for (const line of want[short]) await h.waitText('.modal.mailwiz .mres.ok', line, 30_000);
      assert.equal(await byAction('mail.wizard_save').isDisabled(), false);
      if (short === 'en') await allEnglish('.modal.mailwiz');
      await h.screenshot('mail-wizard-tested', 'classic', short);
      await h.a11y('.modal.mailwiz .title');
      if (short === 'en') {
        await page.locator('.modal.mailwiz .mh button[aria-label]').last().click();
        return;
      }
      await byAction('mail.wizard_save').click();
      const added = await toast(/^已添加 .+，正在做第一次检查（最近 10 天）。$/);
      assert.equal(added, `已添加 ${dovecot.user}，正在做第一次检查（最近 10 天）。`);
      await page.waitForSelector('.modal.mailwiz', { state: 'detached', timeout: WAIT_MS });
    });
    const sent = h.sent('mail.add_account');
    assert.equal(sent.length, 1);
    assert.deepEqual(sent[0].args, realAccount());
    assert.equal((await h.seed('mail.state')).accounts.length, 1);
  });

  await h.step('a real account tests read-only, is added, and its mail shows on the home card with the mailbox unchanged', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    const before = mailboxAtStart;
    // The wizard's step tested and added it (a second test is refused as a duplicate); when that step
    // failed before adding, the account is tested and added here, so the later steps still run.
    if ((await h.seed('mail.state')).accounts.length === 0) {
      await checksOnlyWhenAsked();
      await testsReadOnly();
      await h.seed('mail.add_account', realAccount());
    }
    await openHost('home', '[data-card="mail"]');
    await h.waitText('[data-card="mail"] .mline', '封', 60_000);
    const code = page.locator('[data-card="mail"] .mrow', { hasText: '（安全类邮件，标题已隐藏）' });
    if (await code.count() > 0) {
      await code.first().click();
      assert.equal(await page.locator('.maildlg [data-action="mail.open_original"]').count(), 0);
      await page.locator('.maildlg .mh button').click();
    }
    assert.equal(await page.locator('img[src="x"]').count(), 0, 'a subject never becomes markup');
    assert.equal(dovecot.state(), before, 'the mailbox is unchanged');
  });

  await h.step('with real mail the list dialog and the email items read well; a push and a mail-index poll are timed', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    const figures = (label) => page.evaluate((l) => {
      const s = [...(window.__qvPerf?.[l] ?? [])].sort((a, b) => a - b);
      const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))] ?? 0;
      return `${s.length} samples, median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, max ${(s.at(-1) ?? 0).toFixed(1)} ms`;
    }, label);
    // measured once the first check has ended, so its own pushes and work do not count
    let mail = await h.seed('mail.state');
    for (const end = Date.now() + 120_000; mail.checking && Date.now() < end;) {
      await page.waitForTimeout(1000);
      mail = await h.seed('mail.state');
    }
    const index = await h.seed('mail.b_state', { offset: 0, limit: 100 });
    for (const lang of ['en', 'zh-CN']) {
      const short = lang === 'en' ? 'en' : 'zh';
      await h.seed('settings.set_lang', { lang });
      await openHost('home', '[data-card="mail"] .mline');
      await byAction('mail.list').click();
      await page.waitForSelector('.modal.maillist', { timeout: WAIT_MS });
      await h.screenshot('mail-list', 'classic', short);
      await h.a11y('.modal.maillist .title');
      // its ✕ closes the dialog and says so to assistive technology
      assert.equal(await page.locator('.modal.maillist .mh > button').last().getAttribute('aria-label'), lang === 'en' ? 'Close' : '关闭');
      if (lang !== 'zh-CN') continue;
      // pushes applied with the card and its list open: arrival to commit, and arrival to paint
      await page.evaluate(() => { const p = (window.__qvPerf ??= {}); p['mail.card'] = []; p['mail.card.commit'] = []; });
      const vip = mail.settings?.vip ?? [];
      for (let i = 1; i <= 40; i += 1) {
        await h.seed('mail.set_settings', { vip: i % 2 ? [...vip, 'bench@example.com'] : vip });
        await page.waitForFunction((n) => (window.__qvPerf?.['mail.card']?.length ?? 0) >= n, i, { timeout: WAIT_MS });
      }
      const about = `${mail.items?.length ?? 0} mails${mail.checking ? ' (a check still running)' : ''}, card and list open`;
      console.log(`     mail push to commit, ${about}: ${await figures('mail.card.commit')}`);
      console.log(`     mail push to paint, ${about}: ${await figures('mail.card')}`);
      // the list draws only the rows in view, yet Tab walks its rows one by one past them and scrolling reaches the last
      const direct = page.locator('.modal.maillist .mcol').first();
      const drawn = await direct.locator('.mlr').count();
      assert.ok(drawn > 10 && drawn < 100, `${drawn} rows drawn`);
      await direct.locator('.mlr').first().focus();
      const walked = [];
      for (let k = 0; k < drawn + 10; k += 1) {
        walked.push(await page.evaluate(() => {
          const e = document.activeElement;
          const box = document.querySelector('.modal.maillist');
          return e?.matches('.maillist .mlr') && box ? [e.getAttribute('data-mail'), e.getBoundingClientRect().top + box.scrollTop] : null;
        }));
        await page.keyboard.press('Tab');
      }
      assert.ok(walked.every(Boolean), 'Tab stays on the list rows');
      assert.equal(new Set(walked.map((w) => w[0])).size, walked.length);
      walked.slice(1).forEach((w, k) => assert.equal(Math.round(w[1] - walked[k][1]), 32, 'each Tab moves one row down'));
      await page.locator('.modal.maillist').evaluate((e) => { e.scrollTop = e.scrollHeight; });
      await page.waitForFunction(() => document.querySelector('.modal.maillist .mcol .mcol-rows > div:last-child')?.style.height === '0px',
        null, { timeout: WAIT_MS });
      // scrolled to the end, the list still shows its title and close button; Esc closes it back to its button
      const headInView = await page.evaluate(() => {
        const box = document.querySelector('.modal.maillist').getBoundingClientRect();
        return ['.mh .title', '.mh > button'].map((sel) => {
          const r = document.querySelector(`.modal.maillist ${sel}`).getBoundingClientRect();
          return r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
        });
      });
      assert.deepEqual(headInView, [true, true], 'title and close button in view');
      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal.maillist', { state: 'detached', timeout: WAIT_MS });
      assert.ok(await page.evaluate(() => document.activeElement?.matches('[data-action="mail.list"]')), 'focus back on the list button');
    }
    // the mail index in Files: its reload after each change to the library, timed
    await openHost('home', '[data-card="mailb-home"] [data-action="mailb.open_detail"]:not([disabled])');
    await page.locator('[data-card="mailb-home"] [data-action="mailb.open_detail"]').click();
    await page.waitForSelector('[data-section="mailb"] .mailb-list', { timeout: WAIT_MS });
    await page.evaluate(() => { (window.__qvPerf ??= {})['mailb.files'] = []; });
    for (let n = 1; n <= 20; n += 1) {
      await h.libraryChange();
      await page.waitForFunction((k) => (window.__qvPerf?.['mailb.files']?.length ?? 0) >= k, n, { timeout: WAIT_MS });
    }
    console.log(`     mail-index reload to paint in Files, ${index.sources?.length ?? 0} sources of ${index.total ?? 0}: ${await figures('mailb.files')}`);
    await page.locator('[data-section="mailb"]').scrollIntoViewIfNeeded();
    await h.screenshot('files-mail', 'classic', 'zh');
  });

  await h.step('in both languages the home card counts the mail, the list hides the security mail\'s subject, the mail detail and the index card read well', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    const hidden = { en: '(Security email, subject hidden)', zh: '（安全类邮件，标题已隐藏）' };
    await eachLang(['en', 'zh-CN'], async (short) => {
      await openHost('home', '[data-card="mail"] .mline');
      await shownIn(short);
      // the header's title and subtitle each keep to one line, however narrow the card
      const lines = await page.evaluate(() => ['.mh .title', '.mh .sub'].map((sel) => {
        const e = document.querySelector(`[data-card="mail"] ${sel}`);
        const cs = getComputedStyle(e);
        return Math.round(e.getBoundingClientRect().height / (parseFloat(cs.lineHeight) || parseFloat(cs.fontSize) * 1.3));
      }));
      assert.deepEqual(lines, [1, 1], 'lines of the mail card\'s title and subtitle');
      const line = await page.locator('[data-card="mail"] .mline').innerText();
      assert.match(line, short === 'en' ? /^\d+ new · \d+ in the last \d+ days · \d+ important/ : /^新邮件 \d+ 封，最近 \d+ 天共 \d+ 封，其中重要 \d+ 封/);
      if (short === 'en') {
        await allEnglish('[data-card="mail"]');
        await allEnglish('[data-card="mailb-home"]');
      }
      await h.screenshot('home-mail-account', 'classic', short);
      await h.a11y();
      await byAction('mail.list').click();
      const code = await listRow(hidden[short]);
      assert.equal(await page.locator('.modal.maillist', { hasText: '482913' }).count(), 0, 'the security mail shows no code');
      await code.click();
      await page.waitForSelector('.modal.maildlg', { timeout: WAIT_MS });
      assert.equal(await page.locator('.modal.maildlg .title').innerText(), hidden[short]);
      assert.equal(await page.locator('.modal.maildlg [data-action="mail.open_original"]').count(), 0);
      assert.equal(await page.locator('.modal.maildlg', { hasText: '482913' }).count(), 0, 'its detail shows no code');
      // its close button is named for what it does
      assert.equal(await page.locator('.modal.maildlg .mh button').getAttribute('aria-label'), short === 'en' ? 'Close' : '关闭');
      await page.locator('.modal.maildlg .mh button').click();
      // a plain mail with an attachment, shot over its list
      await (await listRow('Quote attached')).click();
      await page.waitForSelector('.modal.maildlg .matts', { timeout: WAIT_MS });
      assert.match(await page.locator('.modal.maildlg .matts').innerText(), /quote\.pdf/);
      if (short === 'en') await allEnglish('.modal.maildlg');
      await h.screenshot('mail-detail', 'classic', short);
      await h.a11y('.modal.maildlg .title');

      await openHost('index', '[data-card="mailb-index"] [data-action="mailb.reindex"]');
      if (short === 'en') await allEnglish('[data-card="mailb-index"]');
      await page.locator('[data-card="mailb-index"]').scrollIntoViewIfNeeded();
      await h.screenshot('index-mail', 'classic', short);
      await h.a11y();
    });
  });

  /** Waits for a toast whose text matches `re`; its text. */
  async function toast(re, timeout = WAIT_MS) {
    const handle = await page.waitForFunction((src) => {
      const r = new RegExp(src);
      return [...document.querySelectorAll('.toasts .toast')].map((e) => e.textContent ?? '').find((x) => r.test(x)) ?? false;
    }, re.source, { timeout });
    return handle.jsonValue();
  }

  /** The id of the indexed mail with this subject, looked up page by page. */
  async function sourceOf(subject) {
    for (let offset = 0; ; offset += 100) {
      const s = await h.seed('mail.b_state', { offset, limit: 100 });
      const hit = s.sources.find((x) => x.subject === subject);
      if (hit) return { id: hit.id, offset };
      if (offset + s.sources.length >= s.total || s.sources.length === 0) throw new Error(`no indexed mail "${subject}"`);
    }
  }

  /** Files › Email items with the mail of `subject` chosen, reached in the classic layout or the new one; its detail. */
  async function openItem(subject, layout = 'classic') {
    const { id, offset } = await sourceOf(subject);
    assert.equal(offset, 0, `"${subject}" is on the first page of the email items`);
    if (layout === 'new') {
      await page.goto(h.url('?ui=new'));
      await page.reload();
      await page.locator('.nnavi[data-area="collect"]').click({ timeout: WAIT_MS });
      await page.locator('[data-action="v2.all_files"]').first().click({ timeout: WAIT_MS });
    } else {
      await openHost('home', '[data-card="mailb-home"] [data-action="mailb.open_detail"]:not([disabled])');
      await page.locator('[data-card="mailb-home"] [data-action="mailb.open_detail"]').click();
    }
    await page.locator(`[data-section="mailb"] .mailb-list .mrow[data-source="${id}"]`).click({ timeout: WAIT_MS });
    const detail = page.locator(`[data-section="mailb"] .mailb-detail[data-source="${id}"]`);
    await detail.waitFor({ timeout: WAIT_MS });
    return { id, detail };
  }

  const tileText = (detail, name) => detail.locator(`[data-obj="${name}"] b`).innerText();
  let copyDir = null;
  let quote = null;

  await h.step('Files › Email items lists the sources and shows three tiles; reindexing one mail tells what it did', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    const { id, detail } = await openItem('Quote attached');
    quote = id;
    assert.ok(await page.locator('[data-section="mailb"] .mailb-list .mrow').count() > 1);
    assert.equal(await detail.locator('.mailb-obj').count(), 3);
    assert.match(await tileText(detail, 'original'), /^(可受控查找|没有可信定位)$/);
    assert.equal(await tileText(detail, 'index'), '派生文字与检索数据');
    assert.equal(await tileText(detail, 'copy'), '默认不保存');
    await detail.locator('.mailb-actions [data-action="mailb.reindex"]').click();
    await toast(/已更新 \d+ 个检索目标。(待处理原件已只读重取。|仅使用本地派生文字。)|AI 已关闭或引擎未就绪。待识别附件仍保留，未读取邮箱。/);
  });

  await h.step('in English Email items name the three tiles and the actions, tell what a reindex did, and ask before deleting an index', async () => {
    if (!quote) throw new Unavailable('no email item chosen');
    await eachLang(['en'], async (short) => {
      const { detail } = await openItem('Quote attached');
      await shownIn(short);
      const tiles = await detail.locator('.mailb-obj').evaluateAll((l) => l.map((e) => [e.dataset.obj, e.querySelector('.mute')?.textContent, e.querySelector('b')?.textContent]));
      assert.equal(tiles.length, 3);
      assert.deepEqual(tiles.map(([name, title]) => [name, title]), [['original', 'Original email'], ['index', 'Local index'], ['copy', 'Full copy']]);
      assert.match(tiles[0][2], /^(Can be looked up|No trusted locator)$/);
      assert.equal(tiles[1][2], 'Derived text and search data');
      assert.equal(tiles[2][2], 'Not saved by default');
      assert.equal((await detail.locator('[data-action="mailb.favorite"]').innerText()).trim(), 'Save to a storage location');
      assert.equal((await detail.locator('[data-action="mailb.reindex"]').innerText()).trim(), 'Reindex');
      assert.equal((await detail.locator('[data-action="mailb.delete_index"]').innerText()).trim(), 'Delete index');
      await allEnglish('[data-section="mailb"]');
      await detail.locator('.mailb-actions [data-action="mailb.reindex"]').click();
      await toast(/^(Updated \d+ search items?\. (Originals waiting to be processed were fetched again read-only\.|Only local derived text was used\.)|AI is off or the engine is not ready\. Attachments waiting to be read are kept, and the mailbox was not read\.)$/);
      // the confirmation, then cancelled: the index stays
      await detail.locator('.mailb-danger [data-action="mailb.delete_index"]').click();
      const ask = page.locator('.modal[role="alertdialog"]');
      await h.waitText('.modal[role="alertdialog"] .title', 'Delete the local index?');
      await h.waitText('.modal[role="alertdialog"] p', 'This deletes only the derived text and search data. The mailbox and any saved copies stay unchanged.');
      assert.deepEqual(await ask.locator('.mwnav button').allInnerTexts(), ['Cancel', 'Delete index']);
      await h.screenshot('mail-delete-index', 'classic', short);
      await h.a11y('.modal[role="alertdialog"] .title');
      await ask.locator('.mwnav button', { hasText: 'Cancel' }).click();
      await ask.waitFor({ state: 'detached', timeout: WAIT_MS });
      assert.equal(await tileText(detail, 'index'), 'Derived text and search data');
      assert.equal(h.sent('mail.b_delete_index').length, 0);
    });
  });

  await h.step('a copy saved to a temporary location reaches "已收藏" with its files on disk, and opening it opens a file inside', async () => {
    if (!quote) throw new Unavailable('no email item chosen');
    // A copy reads the original from the mailbox, so the account must read well; a first check that left
    // mail for later marks it otherwise, and another check takes the rest.
    let accounts = [];
    for (const end = Date.now() + 180_000; Date.now() < end; await page.waitForTimeout(1000)) {
      const mail = await h.seed('mail.state');
      accounts = mail.accounts;
      if (accounts[0]?.status === 'ok' && !mail.checking) break;
      if (!mail.checking && accounts[0]?.errKey === 'msg.mail.why.pendingLeft') await h.command('mail.check_now', {});
    }
    assert.equal(accounts[0]?.status, 'ok', JSON.stringify(accounts));
    copyDir = fs.mkdtempSync(path.join(h.root, 'mailcopy-'));
    const loc = await h.seed('storage.add_removable', { path: copyDir });
    const locId = loc?.id ?? loc;
    const { detail } = await openItem('Quote attached');
    await detail.locator('.mailb-actions [data-action="mailb.favorite"]').click();
    await page.locator(`.savedlg [data-location="${locId}"]`).click({ timeout: WAIT_MS });
    await page.locator('.savedlg [data-action="mailb.favorite"]').click();
    await toast(/已创建收藏任务。完成状态以后台返回为准。/);
    assert.deepEqual(h.sent('mail.b_favorite').at(-1).args, { sourceId: quote, locationId: locId });
    let copies = [];
    for (const end = Date.now() + 60_000; Date.now() < end; await page.waitForTimeout(500)) {
      copies = (await h.seed('mail.b_detail', { sourceId: quote })).copies;
      if (copies.length > 0 && copies.every((c) => c.status !== 'queued' && c.status !== 'running')) break;
    }
    assert.equal(copies.at(-1)?.status, 'complete', JSON.stringify(copies));
    await h.waitText(`.mailb-detail[data-source="${quote}"] .mcopy .pill[data-status="complete"]`, '已收藏');
    await h.waitText(`.mailb-detail[data-source="${quote}"] [data-obj="copy"] b`, '用户已收藏');
    const files = fs.readdirSync(copyDir, { recursive: true }).map(String).filter((f) => fs.statSync(path.join(copyDir, f)).isFile());
    assert.ok(files.some((f) => f.endsWith('.eml')), `the saved message is on disk: ${files.join(', ')}`);
    assert.ok(files.some((f) => f.endsWith('quote.pdf')), `its attachment is on disk: ${files.join(', ')}`);

    const before = h.opened().length;
    await detail.locator('.mcopy [data-action="mailb.open_copy"]').click();
    await toast(/已请求后台打开本地副本。/);
    for (const end = Date.now() + WAIT_MS; h.opened().length === before && Date.now() < end;) await page.waitForTimeout(100);
    const call = h.opened().at(-1);
    assert.equal(call?.[0], 'xdg-open', JSON.stringify(h.opened()));
    const real = fs.realpathSync(copyDir);
    assert.ok(call.slice(1).some((a) => a.startsWith(real + path.sep) || a.startsWith(copyDir + path.sep)), `opened inside the copy: ${call.join(' ')}`);
  });

  await h.step('deleting a mail\'s index asks first, then reads "已主动删除" with reindex and delete disabled', async () => {
    if (!quote) throw new Unavailable('no email item chosen');
    const { detail } = await openItem('Quote attached');
    await detail.locator('.mailb-danger [data-action="mailb.delete_index"]').click();
    const ask = page.locator('.modal[role="alertdialog"]');
    await h.waitText('.modal[role="alertdialog"]', '删除本地索引？');
    await ask.locator('.btn.danger', { hasText: '确认删除索引' }).click();
    await toast(/已删除本地索引。原件和副本未改动。/);
    await h.waitText(`.mailb-detail[data-source="${quote}"] [data-obj="index"] b`, '已主动删除');
    await page.waitForFunction((id) => document.querySelector(`.mailb-detail[data-source="${id}"] .mailb-actions [data-action="mailb.reindex"]`)?.disabled === true, quote, { timeout: WAIT_MS });
    assert.equal(await detail.locator('.mailb-danger [data-action="mailb.delete_index"]').isDisabled(), true);
    assert.equal(await ask.count(), 0);
    if (copyDir) assert.ok(fs.readdirSync(copyDir, { recursive: true }).map(String).some((f) => f.endsWith('.eml')), 'the saved copy stays');
  });

  await h.step('Email items with a saved, index-deleted mail and the mail settings with the account read well in both languages and both layouts', async () => {
    if (!quote) throw new Unavailable('no email item chosen');
    await eachLang(['en', 'zh-CN'], async (short) => {
      for (const layout of ['classic', 'new']) {
        const { detail } = await openItem('Quote attached', layout);
        await shownIn(short);
        await h.waitText(`.mailb-detail[data-source="${quote}"] [data-obj="index"] b`, short === 'en' ? 'Deleted by you' : '已主动删除');
        assert.equal(await tileText(detail, 'copy'), short === 'en' ? 'Saved by you' : '用户已收藏');
        assert.equal(await detail.locator('.mcopy .pill[data-status="complete"]').first().innerText(), short === 'en' ? 'Saved' : '已收藏');
        if (short === 'en') await allEnglish('[data-section="mailb"]');
        await detail.scrollIntoViewIfNeeded();
        await h.screenshot('files-mail-item', layout, short);
        await h.a11y();

        if (layout === 'new') {
          await page.locator('.nnavi[data-area="settings"]').click();
          await page.locator('[data-action="settings.section"][data-sec="mail"]').click({ timeout: WAIT_MS });
        } else {
          await openHost('settings', '[data-section="mail"]');
        }
        const remove = page.locator('[data-section="mail"] [data-action="mail.remove"]');
        await remove.first().waitFor({ timeout: WAIT_MS });
        await h.waitText('[data-section="mail"]', dovecot.user);
        if (short === 'en') await allEnglish('.set-body[data-section="mail"]');
        await h.screenshot('settings-mail-account', layout, short);
        await h.a11y();
        if (layout === 'classic') {
          await page.locator('[data-card="mailb-policy"]').scrollIntoViewIfNeeded();
          await h.screenshot('settings-mail-policy', layout, short);
        }
      }
    });
  });

  await h.step('the tasks page shows the mail copy tasks card and the link to it', async () => {
    if (!copyDir) throw new Unavailable('no mail copy saved');
    await openHost('tasks', '[data-testid="mailb-tasks"]');
    await h.waitText('[data-testid="mailb-tasks"]', '邮件收藏任务');
    const link = page.locator('button', { hasText: '查看邮件收藏任务' });
    await link.waitFor({ timeout: WAIT_MS });
    await link.click();
    await page.waitForFunction(() => {
      const r = document.querySelector('[data-testid="mailb-tasks"]')?.getBoundingClientRect();
      return r && r.top < window.innerHeight && r.bottom > 0;
    }, null, { timeout: WAIT_MS });
  });

  await h.step('the tasks page\'s mail cards read well in both languages', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    await eachLang(['en', 'zh-CN'], async (short) => {
      await openHost('tasks', '[data-testid="mailb-tasks"] .card-b');
      await shownIn(short);
      await page.waitForSelector('[data-card="mail-history"] .hrow[data-check]', { timeout: WAIT_MS });
      await h.waitText('[data-testid="mailb-tasks"] .title', short === 'en' ? 'Email save tasks' : '邮件收藏任务');
      await h.waitText('[data-card="mail-history"] .title', short === 'en' ? 'Email check history' : '邮件检查记录');
      await page.locator('button', { hasText: short === 'en' ? 'View email save tasks' : '查看邮件收藏任务' }).waitFor({ timeout: WAIT_MS });
      if (short === 'en') {
        await allEnglish('[data-card="mail-history"]');
        await allEnglish('[data-testid="mailb-tasks"]');
        // the save task's row among the tasks in progress, whose note comes without a key
        await allEnglish('.tprog');
      }
      await page.locator('[data-card="mail-history"]').scrollIntoViewIfNeeded();
      await h.screenshot('tasks-mail', 'classic', short);
      await h.a11y();
    });
  });

  await h.step('a mail hit\'s preview opens that mail in Files › Email items, brought into view at 1100×700, each subject on a line or two', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    await page.setViewportSize({ width: 1100, height: 700 });
    const { id } = await sourceOf('Quarter plan');
    for (const end = Date.now() + 60_000; ;) {
      const r = await h.command('search.query', { q: 'review', mode: 'keyword' });
      if (r?.ok && r.value.hits.some((x) => x.mail?.sourceId === id)) break;
      assert.ok(Date.now() < end, `the mail is not found by keyword: ${JSON.stringify(r)}`);
      await page.waitForTimeout(500);
    }
    await page.goto(h.url('?ui=classic'));
    await page.reload();
    await page.locator('.bigsearch input').fill('review');
    await page.locator('.bigsearch input').press('Enter');
    const row = page.locator('.shit', { hasText: 'Quarter plan' }).first();
    await row.waitFor({ timeout: WAIT_MS });
    await row.click();
    await page.locator('[data-preview="mail"] [data-action="mailb.open_detail"]', { hasText: '打开邮件详情' }).click({ timeout: WAIT_MS });
    await page.locator(`[data-section="mailb"] .mailb-detail[data-source="${id}"]`).waitFor({ timeout: WAIT_MS });
    await page.locator(`[data-section="mailb"] .mailb-list .mrow.on[data-source="${id}"]`).waitFor({ timeout: WAIT_MS });
    try {
      // the answer to the button is where the person looks: the mail's detail, its head in the window, with the focus
      await page.waitForFunction((sid) => {
        const d = document.querySelector(`[data-section="mailb"] .mailb-detail[data-source="${sid}"]`);
        const head = d?.querySelector('.mailb-dhead')?.getBoundingClientRect();
        return Boolean(head) && head.top >= 0 && head.bottom <= window.innerHeight && d.contains(document.activeElement);
      }, id, { timeout: WAIT_MS });
      // a source's subject has the row's width: a line or two, not a word a line
      const lines = await page.locator('[data-section="mailb"] .mailb-list .mrow > b').evaluateAll((list) => list.map((b) => {
        const h = parseFloat(getComputedStyle(b).lineHeight) || 20;
        return { text: b.textContent, lines: Math.round(b.getBoundingClientRect().height / h) };
      }));
      assert.ok(lines.length > 0, 'no source rows');
      assert.deepEqual(lines.filter((l) => l.lines > 2), [], 'subjects over more than two lines');
      await h.screenshot('mail-open-detail-1100', 'classic', 'zh');
    } finally {
      await page.setViewportSize({ width: 1360, height: 860 });
    }
  });

  await h.step('a mail hit\'s preview reads well in both languages', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    await eachLang(['en', 'zh-CN'], async (short) => {
      await page.goto(h.url('?ui=classic'));
      await page.reload();
      await shownIn(short);
      await page.locator('.bigsearch input').fill('review');
      await page.locator('.bigsearch input').press('Enter');
      const row = page.locator('.shit', { hasText: 'Quarter plan' }).first();
      await row.waitFor({ timeout: WAIT_MS });
      await row.click();
      const open = page.locator('[data-preview="mail"] [data-action="mailb.open_detail"]');
      await open.waitFor({ timeout: WAIT_MS });
      assert.equal((await open.innerText()).trim(), short === 'en' ? 'Open email details' : '打开邮件详情');
      const reading = short === 'en' ? 'Reading the email details…' : '正在读取邮件详情…';
      await page.waitForFunction((r) => !document.querySelector('[data-preview="mail"]')?.textContent?.includes(r), reading, { timeout: WAIT_MS });
      if (short === 'en') await allEnglish('[data-preview="mail"]');
      await h.screenshot('search-mail', 'classic', short);
      await h.a11y('[data-preview="mail"] .title');
    });
  });

  await h.step('the index card\'s reindex runs over every source and tells the count', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    const total = (await h.seed('mail.b_state', { offset: 0, limit: 100 })).total;
    await openHost('index', '[data-card="mailb-index"] [data-action="mailb.reindex"]');
    await page.locator('[data-card="mailb-index"] [data-action="mailb.reindex"]').click();
    const text = await toast(/已分批处理 \d+ 个来源，仅使用本地派生文字。主动删除的索引不会恢复。/, 120_000);
    assert.equal(Number(/已分批处理 (\d+) 个来源/.exec(text)[1]), total, text);
    assert.equal(await page.locator('[data-card="mailb-index"] [data-action="mailb.reindex"]').isDisabled(), false);
    if (quote) {
      const s = await h.seed('mail.b_detail', { sourceId: quote });
      assert.ok((s.selected?.targets ?? []).every((x) => x.state === 'deleted'), 'a deleted index stays deleted');
    }
  });

  await h.step('removing the account through its confirmation keeps its index, which reads "账户已断开"', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    await openHost('settings', '[data-section="mail"]');
    const asked = [];
    const accept = (d) => { asked.push(d.message()); void d.accept(); };
    page.once('dialog', accept);
    await page.locator('[data-section="mail"] [data-action="mail.remove"]').first().click();
    for (const end = Date.now() + WAIT_MS; (await h.seed('mail.state')).accounts.length > 0;) {
      assert.ok(Date.now() < end, 'the account is not removed');
      await page.waitForTimeout(200);
    }
    assert.equal(asked.length, 1);
    assert.ok(asked[0].includes(dovecot.user), asked[0]);
    const { detail } = await openItem('Quarter plan');
    await h.waitText(`[data-section="mailb"] .mailb-detail [data-obj="original"] b`, '账户已断开');
    assert.equal(await tileText(detail, 'index'), '派生文字与检索数据');
    await h.waitText('[data-section="mailb"] .mailb-detail .mres.bad', '账户已断开。现有索引和完整副本保持不变。');
  });

  await h.step('in English the removed account\'s mail reads "Account disconnected" and keeps its index', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    await eachLang(['en'], async (short) => {
      const { detail } = await openItem('Quarter plan');
      await shownIn(short);
      await h.waitText('[data-section="mailb"] .mailb-detail [data-obj="original"] b', 'Account disconnected');
      assert.equal(await tileText(detail, 'index'), 'Derived text and search data');
      await h.waitText('[data-section="mailb"] .mailb-detail .mres.bad', 'The account is disconnected. The existing index and full copies stay unchanged.');
      assert.equal(await detail.locator('[data-action="mailb.open_original"]').count(), 0);
      await allEnglish('[data-section="mailb"] .mailb-detail');
    });
  });

  if (dovecot) await dovecot.stop();
});
