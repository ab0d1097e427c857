// Browser steps of the page in many tabs of one browser, which keeps at most
// six connections to one address: every tab answers its commands and hears the
// program's state, also after the tab holding the event stream closes; and a
// page of a browser the program has no stream left for says so.
// Run: QV_PROGRAM=<program> node tests/browser/tabs.steps.mjs

import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { runSteps, servePage, WAIT_MS } from './harness.mjs';

const TABS = 8;

/** What a page without a stream says and offers, in each language. */
const LATE = {
  'zh-CN': { late: '显示的变化可能晚几秒', waits: '要等连上后', pause: '暂停全部', resume: '继续全部' },
  en: { late: 'may show changes a few seconds late', waits: 'waits until', pause: 'Pause all', resume: 'Resume all' },
};

/** Sends one command from inside the tab, as its page does; the milliseconds it took, or null if unanswered. */
function timedCommand(page, token) {
  return page.evaluate(async ([tk, limit]) => {
    const stop = new AbortController();
    const timer = setTimeout(() => stop.abort(), limit);
    const t0 = performance.now();
    try {
      const res = await fetch('/qv_call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-QV-Token': tk },
        body: JSON.stringify({ cmd: 'autostart.get', args: {} }),
        signal: stop.signal,
      });
      const body = await res.json();
      return body.ok === true ? performance.now() - t0 : null;
    } catch {
      return null;
    } finally {
      clearTimeout(timer);
    }
  }, [token, WAIT_MS]);
}

/** Holds one event stream of the program open from outside the browser; resolves once it is open. */
function holdStream(shell) {
  return new Promise((resolve, reject) => {
    const req = http.get(`${shell.base}events?token=${shell.token}`, (res) => {
      if (res.statusCode !== 200) {
        res.resume();
        reject(new Error(`stream refused with ${res.statusCode}`));
        return;
      }
      res.once('data', () => resolve(req));
    });
    req.on('error', () => {});
  });
}

await runSteps('tabs', async (h) => {
  const tabs = [h.page];
  const paused = (on) => (on ? '已暂停' : null);
  // Every tab shows the program's pause as the dock's text, which only a pushed state changes.
  const allShowPause = async (pages, on) => {
    await h.seed('index.pause', { on });
    await Promise.all(pages.map((p, i) => p.waitForFunction((want) => {
      const text = document.querySelector('.ndock')?.textContent ?? '';
      return want ? text.includes(want) : !text.includes('已暂停');
    }, paused(on), { timeout: WAIT_MS }).catch(() => {
      throw new Error(`tab ${i + 1} did not hear the pause ${on ? 'start' : 'end'}`);
    })));
  };

  await h.step('eight tabs of one browser each load the page', async () => {
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await h.seed('index.add_sources', { candidates: [] });
    await h.page.goto(h.url());
    await h.page.waitForSelector('.nui .nside', { timeout: WAIT_MS });
    for (let i = 1; i < TABS; i += 1) {
      const p = await h.context.newPage();
      p.on('console', (m) => {
        if (m.type() === 'error') h.problems.push(`console (tab ${i + 1}): ${m.text()}`);
      });
      p.on('pageerror', (e) => h.problems.push(`page error (tab ${i + 1}): ${e.message}`));
      await p.goto(h.url(), { timeout: WAIT_MS }).catch(() => {
        throw new Error(`tab ${i + 1} never loaded`);
      });
      await p.waitForSelector('.nui .nside', { timeout: WAIT_MS });
      tabs.push(p);
    }
  });

  await h.step('each of the eight tabs answers a command and hears every state change', async () => {
    assert.equal(tabs.length, TABS);
    const took = [];
    for (const [i, p] of tabs.entries()) {
      const ms = await timedCommand(p, h.shell.token);
      assert.notEqual(ms, null, `tab ${i + 1}: its command was not answered within ${WAIT_MS} ms`);
      took.push(ms);
    }
    console.log(`     command in each of ${TABS} tabs: ${took.map((ms) => ms.toFixed(0)).join(', ')} ms`);
    await allShowPause(tabs, true);
    await allShowPause(tabs, false);
  });

  await h.step('when the tab holding the stream closes, another takes it over for the rest', async () => {
    // The first tab loaded took the stream.
    const first = tabs.shift();
    await first.close();
    await allShowPause(tabs, true);
    await allShowPause(tabs, false);
    for (const [i, p] of tabs.entries()) assert.notEqual(await timedCommand(p, h.shell.token), null, `tab ${i + 2}`);
  });

  await h.step('a page of another browser finds no stream left, says only that it may be late, shows its own clicks without a stream and leaves an open dialog\'s buttons their clicks', async () => {
    // The browser's shared stream is one; streams from outside take every other place the program keeps.
    const held = [];
    try {
      for (let i = 0; i < 7; i += 1) held.push(await holdStream(h.shell));
      const other = await chromium.launch({
        executablePath: process.env.QV_CHROMIUM ?? '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
          '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
      });
      try {
        const ctx = await other.newContext({ viewport: { width: 1100, height: 700 } });
        // the same page as the first browser's, also when it comes from a folder
        if (process.env.QV_PAGE_DIR) await servePage(ctx, () => path.resolve(process.env.QV_PAGE_DIR));
        const p = await ctx.newPage();
        for (const lang of ['zh-CN', 'en']) {
          const words = LATE[lang];
          await h.seed('settings.set_lang', { lang });
          // The refused stream is logged by the browser itself; the page adds nothing to the console.
          await p.goto(h.url('?ui=classic'), { timeout: WAIT_MS });
          await p.reload();
          await p.waitForSelector('.win .side', { timeout: WAIT_MS });
          const notice = p.locator('[data-waiting="events"]');
          await notice.waitFor({ timeout: WAIT_MS });
          const said = await notice.innerText();
          assert.ok(said.includes(words.late) && !said.includes(words.waits), `${lang}: the notice says ${JSON.stringify(said)}`);
          assert.equal(await p.locator('[data-waiting="program"]').count(), 0);
          assert.notEqual(await timedCommand(p, h.shell.token), null);

          // The page's own click shows without a stream, and so does undoing it.
          await p.locator('.side [data-page="tasks"]').click();
          for (const [from, to] of [[words.pause, words.resume], [words.resume, words.pause]]) {
            const button = p.locator('[data-action="tasks.pause"]');
            await p.waitForFunction(([want]) => document.querySelector('[data-action="tasks.pause"]')?.textContent?.includes(want), [from], { timeout: WAIT_MS });
            const t0 = Date.now();
            await button.click();
            // Without a stream nothing else would ever change the button: only the page's own answer can.
            await p.waitForFunction(([want]) => document.querySelector('[data-action="tasks.pause"]')?.textContent?.includes(want), [to], { timeout: WAIT_MS })
              .catch(() => assert.fail(`${lang}: "${from}" clicked, the page still offers it after ${WAIT_MS / 1000} s`));
            console.log(`     ${lang}: "${from}" shown done after ${Date.now() - t0} ms without a stream`);
          }

          // The notice stays, beside an open dialog: the dialog's buttons take their own clicks.
          await p.locator('.side [data-page="search"]').click();
          const input = p.locator('.sin, .sinput').first();
          await input.fill('plan');
          await input.press('Enter');
          await p.locator('[data-action="search.save_smart"]').click({ timeout: WAIT_MS });
          await p.waitForSelector('.smartdlg', { timeout: WAIT_MS });
          await notice.waitFor({ timeout: WAIT_MS });
          const covered = await p.evaluate(() => ['[data-action="smart.cancel"]', '[data-action="smart.save"]', '.smartdlg .mh button'].flatMap((sel) => {
            const e = document.querySelector(sel);
            if (!e) return [`no ${sel}`];
            const r = e.getBoundingClientRect();
            const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return e.contains(at) ? [] : [`${sel} at its centre gives ${at?.tagName}.${at?.className}`];
          }));
          assert.deepEqual(covered, [], `${lang}: the open dialog's buttons`);
          await p.locator('[data-action="smart.cancel"]').click();
        }
        // The tabs of the first browser keep their stream (and show the pause in Chinese).
        await h.seed('settings.set_lang', { lang: 'zh-CN' });
        await allShowPause(tabs, true);
        await allShowPause(tabs, false);
        for (const t of tabs) assert.equal(await t.locator('[data-waiting]').count(), 0);
      } finally {
        await other.close();
      }
    } finally {
      for (const req of held) req.destroy();
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  });
});
