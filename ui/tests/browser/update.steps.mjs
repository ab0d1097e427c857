// Browser steps of the update check in settings against the loopback HTTPS
// feed: what "Check now" says when the feed offers nothing newer, cannot be
// reached, or fails its signature; none of these shows the offer card.
// Run: QV_PROGRAM=<program> node tests/browser/update.steps.mjs

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { runSteps, WAIT_MS } from './harness.mjs';

await runSteps('update', async (h) => {
  const { page } = h;
  let current = '';

  await h.step('setup: past the first run, update checks on', async () => {
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await h.seed('index.add_sources', { candidates: [] });
    await h.seed('update.set', { on: true });
    current = (await h.seed('update.get')).current;
  });

  // A key the program does not trust: its signature is well formed but not the build's.
  const stranger = crypto.generateKeyPairSync('ed25519').privateKey;
  const cases = [
    ['the settings check says the newest version is installed when the feed offers no newer one',
      () => h.release({ version: current }), () => `已经是最新版本（V${current}）。`],
    ['the settings check says it could not connect when the feed cannot be reached',
      () => { h.feed.down = true; }, () => '连不上网络，没能检查。请稍后再试。'],
    ['the settings check says it did not finish when the feed fails its signature',
      () => h.release({ version: '9.0.0', signKey: stranger }), () => '检查没有完成，请稍后再试。'],
  ];
  for (const [title, serve, line] of cases) {
    await h.step(title, async () => {
      serve();
      await h.open('?ui=classic');
      await page.locator('[data-page="settings"]').click();
      await page.locator('[data-action="settings.section"][data-sec="about"]').click();
      const check = page.locator('[data-action="settings.update_check"]');
      await page.waitForFunction(() => document.querySelector('[data-action="settings.update_check"]')?.disabled === false,
        null, { timeout: WAIT_MS });
      const before = h.feed.requests.length;
      await check.click();
      await h.waitText('.set-update-line', line(), 30_000);
      assert.ok(h.feed.requests.slice(before).some((u) => u.startsWith('/feed')), 'the check read the feed');
      assert.equal(await page.locator('.updcard').count(), 0, 'no offer card');
      assert.equal(h.feed.requests.some((u) => u.startsWith('/installer/')), false, 'nothing downloaded');
    });
  }
});
