// Browser steps of the mail screens without a mail server: the empty home
// card, the history's empty text, the mail index home card, the wizard's test
// arguments and the important-contact field. A step skips, saying so, while
// the mail commands or the screen that hosts the mail part are still missing.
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
    const found = await page.waitForSelector(selector, { timeout: 5_000 }).then(() => true, () => false);
    if (!found) throw new NotBuilt(`the ${pageName} screen hosting ${selector}`);
  }

  let dovecot = null;
  let dovecotSkip = 'dovecot not started';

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
    assert.equal(dovecot.state().split('\n').filter((l) => l.startsWith('uid:')).length, 1005);
  });

  await h.step('a real account tests read-only, is added, and its mail shows on the home card with the mailbox unchanged', async () => {
    if (!dovecot) throw new Unavailable(dovecotSkip);
    const before = dovecot.state();
    const account = { kind: 'imap', address: dovecot.user, password: dovecot.password, host: '127.0.0.1', port: dovecot.port };
    const tested = await h.seed('mail.test', account);
    assert.equal(tested.ok, true, JSON.stringify(tested));
    assert.equal(tested.msg, '连接成功：已用只读方式打开收件箱，然后马上退出。没有改动任何邮件。');
    assert.equal(tested.inbox, 1005);
    await h.seed('mail.add_account', account);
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
      if (lang !== 'zh-CN') continue;
      // pushes applied with the card and its list open
      await page.evaluate(() => { (window.__qvPerf ??= {})['mail.card'] = []; });
      const vip = mail.settings?.vip ?? [];
      for (let i = 1; i <= 20; i += 1) {
        await h.seed('mail.set_settings', { vip: i % 2 ? [...vip, 'bench@example.com'] : vip });
        await page.waitForFunction((n) => (window.__qvPerf?.['mail.card']?.length ?? 0) >= n, i, { timeout: WAIT_MS });
      }
      console.log(`     mail push to paint, ${mail.items?.length ?? 0} mails${mail.checking ? ' (a check still running)' : ''}, card and list open: ${await figures('mail.card')}`);
    }
    // the mail index in Files: its 2 s poll, timed
    await openHost('home', '[data-card="mailb-home"] [data-action="mailb.open_detail"]:not([disabled])');
    await page.locator('[data-card="mailb-home"] [data-action="mailb.open_detail"]').click();
    await page.waitForSelector('[data-section="mailb"] .mailb-list', { timeout: WAIT_MS });
    await page.evaluate(() => { (window.__qvPerf ??= {})['mailb.files'] = []; });
    await page.waitForFunction(() => (window.__qvPerf?.['mailb.files']?.length ?? 0) >= 10, null, { timeout: 60_000 });
    console.log(`     mail-index poll to paint in Files, ${index.sources?.length ?? 0} sources of ${index.total ?? 0}: ${await figures('mailb.files')}`);
    await page.locator('[data-section="mailb"]').scrollIntoViewIfNeeded();
    await h.screenshot('files-mail', 'classic', 'zh');
  });

  if (dovecot) await dovecot.stop();
});
