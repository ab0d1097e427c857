// Browser steps of the page in many tabs of one browser, which keeps at most
// six connections to one address: every tab answers its commands and hears the
// program's state, also after the tab holding the event stream closes; and a
// page of a browser the program has no stream left for says so.
// Run: QV_PROGRAM=<program> node tests/browser/tabs.steps.mjs

import assert from 'node:assert/strict';
import http from 'node:http';
import { chromium } from 'playwright-core';
import { runSteps, WAIT_MS } from './harness.mjs';

const TABS = 8;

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

  await h.step('a page of another browser finds no stream left, says so, and its commands still work', async () => {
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
        const p = await (await other.newContext({ viewport: { width: 1360, height: 860 } })).newPage();
        // The refused stream is logged by the browser itself; the page adds nothing to the console.
        await p.goto(h.url(), { timeout: WAIT_MS });
        await p.waitForSelector('.nui .nside', { timeout: WAIT_MS });
        await p.waitForSelector('[data-waiting="program"]', { timeout: WAIT_MS });
        assert.notEqual(await timedCommand(p, h.shell.token), null);
        // The tabs of the first browser keep their stream.
        await allShowPause(tabs, true);
        await allShowPause(tabs, false);
        for (const t of tabs) assert.equal(await t.locator('[data-waiting="program"]').count(), 0);
      } finally {
        await other.close();
      }
    } finally {
      for (const req of held) req.destroy();
    }
  });
});
