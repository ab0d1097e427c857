// Browser test of the page against the real program through its web shell.
// Starts the program with QV_WEB_SHELL=0 on a temporary data folder, reads the
// address line it prints, and drives Debian's Chromium with playwright-core:
// the page loads without console errors, shows both layouts in both languages,
// follows the language setting, and a screenshot of each layout is saved.
//
//   QV_PROGRAM         the program (default ../build/test/app/quarvel)
//   QV_SCREENSHOT_DIR  where screenshots go (default ../build/test/ui-screenshots)
//   QV_CHROMIUM        the browser (default /usr/bin/chromium)

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const program = path.resolve(uiDir, process.env.QV_PROGRAM ?? '../build/test/app/quarvel');
const shotDir = path.resolve(uiDir, process.env.QV_SCREENSHOT_DIR ?? '../build/test/ui-screenshots');
const browserPath = process.env.QV_CHROMIUM ?? '/usr/bin/chromium';

/** Bounds every wait: a start-up, a push or a page change. */
const START_MS = 60_000;
const WAIT_MS = 15_000;
const WEB_SHELL_LINE = /^web shell: (http:\/\/127\.0\.0\.1:(\d+)\/)#token=(\S+)$/;

if (!fs.existsSync(program)) {
  console.log(`browser test: no program at ${program}; nothing run`);
  process.exit(0);
}

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-ui-data-'));
const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-ui-profile-'));
fs.mkdirSync(shotDir, { recursive: true });

function startProgram() {
  const env = { ...process.env, QV_WEB_SHELL: '0', QV_DATA_DIR: dataDir };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const ready = new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`no web shell line within ${START_MS} ms\n${stderr}`)), START_MS);
    child.stdout.on('data', (d) => {
      buf += d;
      for (const line of buf.split('\n')) {
        const m = WEB_SHELL_LINE.exec(line.trim());
        if (m) {
          clearTimeout(timer);
          resolve({ base: m[1], token: m[3] });
        }
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`program ended with ${code} before serving\n${stderr}`));
    });
  });
  return { child, ready };
}

async function command(shell, cmd, args = {}) {
  const res = await fetch(new URL('qv_call', shell.base), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-QV-Token': shell.token },
    body: JSON.stringify({ cmd, args }),
  });
  const reply = await res.json();
  assert.equal(reply.ok, true, `${cmd} failed: ${JSON.stringify(reply)}`);
  return reply.value;
}

const results = [];
async function step(name, fn) {
  try {
    await fn();
    results.push([name, null]);
    console.log(`ok   ${name}`);
  } catch (e) {
    results.push([name, e]);
    console.log(`FAIL ${name}\n     ${String(e?.stack ?? e).split('\n').slice(0, 6).join('\n     ')}`);
  }
}

const { child, ready } = startProgram();
let context;
try {
  const shell = await ready;
  const pageUrl = (query = '') => `${shell.base}${query}#token=${shell.token}`;
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: browserPath,
    headless: true,
    viewport: { width: 1360, height: 860 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const text = (sel) => page.locator(sel).first().innerText({ timeout: WAIT_MS });
  const waitText = (sel, want) =>
    page.waitForFunction(
      ([s, w]) => document.querySelector(s)?.textContent?.includes(w),
      [sel, want],
      { timeout: WAIT_MS },
    );

  await step('the page shows the first-run frame of the new layout in Chinese', async () => {
    await command(shell, 'settings.set_lang', { lang: 'zh-CN' });
    await page.goto(pageUrl());
    await waitText('.ntop h1', '欢迎使用');
    assert.equal(await page.locator('.nside').count(), 0, 'no left column in first run');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  });

  await step('leaving first run brings the left column with the areas', async () => {
    await command(shell, 'index.add_sources', { candidates: [] });
    await page.waitForSelector('.nside .nnavi', { timeout: WAIT_MS });
    const names = await page.locator('.nnav .nlabel').allInnerTexts();
    assert.deepEqual(names, ['收集', '整理', '使用']);
    assert.match(await text('.ntop h1'), /收集/);
  });

  await step('switching the language setting changes the texts', async () => {
    await command(shell, 'settings.set_lang', { lang: 'en' });
    await waitText('.ntop h1', 'Collect');
    assert.deepEqual(await page.locator('.nnav .nlabel').allInnerTexts(), ['Collect', 'Organize', 'Use']);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    await page.screenshot({ path: path.join(shotDir, 'new-layout-en.png') });
    await command(shell, 'settings.set_lang', { lang: 'zh-CN' });
    await waitText('.ntop h1', '收集');
    await page.screenshot({ path: path.join(shotDir, 'new-layout-zh.png') });
  });

  await step('the mode switch shows the advanced area and says so', async () => {
    await page.locator('.modesw button').nth(1).click();
    await page.waitForSelector('.nnavi[data-area="admin"]', { timeout: WAIT_MS });
    await page.waitForSelector('.toast', { timeout: WAIT_MS });
    assert.match(await text('.toast'), /高级模式/);
    await page.locator('.modesw button').nth(0).click();
    await page.waitForSelector('.nnavi[data-area="admin"]', { state: 'detached', timeout: WAIT_MS });
  });

  await step('Ctrl+K opens search under a back bar', async () => {
    await page.keyboard.press('Control+k');
    await page.waitForSelector('[data-screen="search"]', { state: 'attached', timeout: WAIT_MS });
    assert.match(await text('.nback'), /使用/);
    await page.locator('.nback').click();
    await page.waitForSelector('[data-screen="area:use"]', { state: 'attached', timeout: WAIT_MS });
  });

  await step('the classic layout shows its title bar and six pages in both languages', async () => {
    await page.goto(pageUrl('?ui=classic'));
    await page.waitForSelector('.win .side .navi', { timeout: WAIT_MS });
    assert.deepEqual(await page.locator('.side .navi-name').allInnerTexts(), [
      '主界面', '文件管理', '索引管理', '智能搜索', '任务中心', '系统设置',
    ]);
    await page.screenshot({ path: path.join(shotDir, 'classic-layout-zh.png') });
    await command(shell, 'settings.set_lang', { lang: 'en' });
    await waitText('.side', 'Settings');
    assert.deepEqual(await page.locator('.side .navi-name').allInnerTexts(), [
      'Home', 'Files', 'Index', 'Search', 'Tasks', 'Settings',
    ]);
    await page.screenshot({ path: path.join(shotDir, 'classic-layout-en.png') });
    await command(shell, 'settings.set_lang', { lang: 'zh-CN' });
    await waitText('.side', '系统设置');
  });

  await step('screen regions follow the interface language', async () => {
    // Probe elements carry the region classes; the stylesheet alone decides their sizes.
    const measure = () => page.evaluate(() => {
      const probe = document.createElement('div');
      probe.innerHTML = '<div class="sgrid"><nav class="snav"></nav><div class="sbody"></div></div>'
        + '<div class="modal savedlg"></div><div class="grow"><i></i><i></i><i></i><i></i></div>';
      probe.style.cssText = 'position:absolute;left:0;top:0;width:1200px;visibility:hidden';
      document.body.append(probe);
      const out = {
        nav: probe.querySelector('.snav').getBoundingClientRect().width,
        dialog: probe.querySelector('.modal').getBoundingClientRect().width,
        rowCols: getComputedStyle(probe.querySelector('.grow')).gridTemplateColumns.split(' ').slice(1).join(' '),
      };
      probe.remove();
      return out;
    });
    assert.deepEqual(await measure(), { nav: 190, dialog: 600, rowCols: '260px 110px 110px' });
    await command(shell, 'settings.set_lang', { lang: 'en' });
    await waitText('.side', 'Settings');
    assert.deepEqual(await measure(), { nav: 224, dialog: 720, rowCols: '230px 100px 160px' });
    await command(shell, 'settings.set_lang', { lang: 'zh-CN' });
    await waitText('.side', '系统设置');
  });

  await step('the layout choice is kept after a reload without the address parameter', async () => {
    await page.goto(pageUrl());
    await page.waitForSelector('.win .side', { timeout: WAIT_MS });
    await page.goto(pageUrl('?ui=new'));
    await page.waitForSelector('.nui .nside', { timeout: WAIT_MS });
  });

  await step('the page loads with no console error', async () => {
    assert.deepEqual(problems, []);
  });

  await step('without the token the page shows only the notice and sends nothing', async () => {
    const sent = [];
    const fresh = await context.newPage();
    fresh.on('request', (r) => {
      if (r.url().includes('/qv_call') || r.url().includes('/events')) sent.push(r.url());
    });
    await fresh.goto(shell.base);
    await fresh.waitForSelector('main.outside h1', { timeout: WAIT_MS });
    assert.match(await fresh.locator('main.outside h1').innerText(), /无法启动览匣|Cannot start/);
    assert.deepEqual(sent, []);
    await fresh.close();
  });
} catch (e) {
  results.push(['start', e]);
  console.log(`FAIL start\n     ${e?.stack ?? e}`);
} finally {
  await context?.close().catch(() => {});
  child.kill('SIGTERM');
  await new Promise((r) => {
    const t = setTimeout(() => {
      child.kill('SIGKILL');
      r();
    }, 10_000);
    child.once('exit', () => {
      clearTimeout(t);
      r();
    });
    if (child.exitCode !== null) r();
  });
  fs.rmSync(profileDir, { recursive: true, force: true });
  fs.rmSync(dataDir, { recursive: true, force: true });
}

const failed = results.filter(([, e]) => e);
console.log(`browser test: ${results.length - failed.length} passed, ${failed.length} failed; screenshots in ${shotDir}`);
process.exit(failed.length ? 1 : 0);
