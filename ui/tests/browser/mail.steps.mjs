// Browser steps of the mail screens without a mail server: the empty home
// card, the history's empty text, the mail index home card, the wizard's test
// arguments and the important-contact field. A step skips, saying so, while
// the mail commands or the screen that hosts the mail part are still missing.
// Run: QV_PROGRAM=<program> node tests/browser/mail.steps.mjs

import assert from 'node:assert/strict';
import { NotBuilt, runSteps, WAIT_MS } from './harness.mjs';

await runSteps('mail', async (h) => {
  const { page } = h;
  const byAction = (a) => page.locator(`[data-action="${a}"]`);

  /** Opens a page of the classic layout and waits for a mail part on it; skips when its host is still a stand-in. */
  async function openHost(pageName, selector) {
    await page.goto(h.url('?ui=classic'));
    await page.locator(`.side [data-page="${pageName}"]`).click({ timeout: WAIT_MS });
    const found = await page.waitForSelector(selector, { timeout: 5_000 }).then(() => true, () => false);
    if (!found) throw new NotBuilt(`the ${pageName} screen hosting ${selector}`);
  }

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

});
