// The browser harness shared by the page's step files. Each step file starts
// its own program through the web shell on a fresh data folder, with every
// outside party replaced by a loopback peer:
//   - QV_UPDATE_URL: an HTTPS update feed on 127.0.0.1 under a test CA
//     (SSL_CERT_FILE names the CA); QV_LLM_BASE: an HTTP LLM peer on 127.0.0.1;
//   - HOME with XDG user folders, QV_SYS_LANG=zh;
//   - PATH led by recording `xdg-open` and `dbus-send`, so opening a file or
//     revealing it only writes a line that `opened()` reads back;
//   - QV_WEB_SHELL_TEST=1: the web shell's test routes answer the folder dialog
//     (`pick`), push drags (`drop`) and list the shell operations received.
// Chromium resolves no host name but 127.0.0.1, so no run reaches anything else.
// A step whose seeding command is not built yet is skipped, not failed; a
// console or page error fails the run.
//
//   QV_PROGRAM         the program (default ../build/test/app/quarvel)
//   QV_SCREENSHOT_DIR  where screenshots go (default ../build/test/ui-screenshots)
//   QV_CHROMIUM        the browser (default /usr/bin/chromium)
//   QV_UPDATE_TEST_KEY the key update feeds are signed with (default update-test-key.pem,
//                      which the test build makes in its build folder)

import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const program = path.resolve(uiDir, process.env.QV_PROGRAM ?? '../build/test/app/quarvel');
export const shotDir = path.resolve(uiDir, process.env.QV_SCREENSHOT_DIR ?? '../build/test/ui-screenshots');
const browserPath = process.env.QV_CHROMIUM ?? '/usr/bin/chromium';

/** The private key the test build made for signing update feeds (its public half is in the program). */
const updateKeyFile = process.env.QV_UPDATE_TEST_KEY ?? path.resolve(path.dirname(program), '../update-test-key.pem');

/** Bounds every wait: a start-up, a push or a page change. */
export const START_MS = 60_000;
export const WAIT_MS = 15_000;
const WEB_SHELL_LINE = /^web shell: (http:\/\/127\.0\.0\.1:(\d+)\/)#token=(\S+)$/;

/** Thrown by `seed` when the back end does not offer a command yet. */
// Steps written while their commands were still stand-ins, which do not yet
// agree with the commands as built. A failure of one of these is reported as a
// skip with its reason and first line; a pass counts as a pass. Each is to be
// mended and taken off this list.
const PENDING_AGAINST_BACK_END = new Map([]);

export class NotBuilt extends Error {
  constructor(cmd) {
    super(`${cmd} not built yet`);
    this.cmd = cmd;
  }
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

/** A test CA and a server certificate for 127.0.0.1, made with openssl. */
function makeCertificates(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'ca.key',
    '-out', 'ca.pem', '-days', '2', '-subj', '/CN=qv test CA']);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'peer.key',
    '-out', 'peer.csr', '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(path.join(dir, 'san.ext'), 'subjectAltName=IP:127.0.0.1\n');
  run(['x509', '-req', '-in', 'peer.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'peer.pem',
    '-days', '2', '-extfile', 'san.ext']);
  return {
    ca: path.join(dir, 'ca.pem'),
    key: fs.readFileSync(path.join(dir, 'peer.key')),
    cert: fs.readFileSync(path.join(dir, 'peer.pem')),
  };
}

/** The small library every step file starts from. */
function makeFixture(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const write = (name, body) => fs.writeFileSync(path.join(dir, name), body);
  write('contract.txt', '违约金 penalty\n');
  write('invoice.md', '# invoice 发票\n');
  write('broken.docx', crypto.randomBytes(2048));
  write('dup-a.txt', 'the same words in two files\n');
  write('dup-b.txt', 'the same words in two files\n');
  write('<img src=x onerror=alert(1)>.txt', 'a name that looks like markup\n');
  const docx = path.join(dir, 'report.docx');
  execFileSync('python3', ['-c', `
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
z.writestr('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
z.writestr('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
z.writestr('word/document.xml', '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>quarterly report 季度报告</w:t></w:r></w:p></w:body></w:document>')
z.close()
`, docx]);
  return {
    dir,
    files: ['contract.txt', 'invoice.md', 'report.docx', 'broken.docx', 'dup-a.txt', 'dup-b.txt', '<img src=x onerror=alert(1)>.txt'],
  };
}

/** HOME with the XDG user folders the program proposes. */
function makeHome(dir) {
  const names = { DESKTOP: 'Desktop', DOCUMENTS: 'Documents', DOWNLOAD: 'Downloads' };
  const lines = [];
  for (const [k, v] of Object.entries(names)) {
    fs.mkdirSync(path.join(dir, v), { recursive: true });
    lines.push(`XDG_${k}_DIR="$HOME/${v}"`);
  }
  fs.mkdirSync(path.join(dir, '.config'), { recursive: true });
  fs.writeFileSync(path.join(dir, '.config', 'user-dirs.dirs'), `${lines.join('\n')}\n`);
}

/**
 * Recording stand-ins for the desktop's openers: each call appends one line of
 * arguments; while the file `failFile` exists each answers failure, as on a
 * machine with no file manager and no opener.
 */
function makeRecorders(binDir, logFile, failFile) {
  fs.mkdirSync(binDir, { recursive: true });
  for (const name of ['xdg-open', 'dbus-send']) {
    const p = path.join(binDir, name);
    fs.writeFileSync(p, `#!/bin/sh\nprintf '%s' "${name}" >> "${logFile}"\nfor a in "$@"; do printf '\\t%s' "$a" >> "${logFile}"; done\necho >> "${logFile}"\n`
      + `if [ -e "${failFile}" ]; then exit 1; fi\n`);
    fs.chmodSync(p, 0o755);
  }
}

/**
 * Serves the page's files to every page of `context` from the folder `dirOf()`
 * names at each load (null: the program's own copy); commands still go to the program.
 */
export async function servePage(context, dirOf) {
  await context.route((u) => u.hostname === '127.0.0.1' && !/^\/(qv_call|shell_op|events|test\/)/.test(u.pathname), async (route) => {
    const from = dirOf();
    const rel = new URL(route.request().url()).pathname.replace(/^\/+/, '') || 'index.html';
    const file = from ? path.join(from, rel) : '';
    if (!from || !file.startsWith(from) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) return route.continue();
    await route.fulfill({ path: file });
  });
}

export async function startHarness(name) {
  if (!fs.existsSync(program)) return null;
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `qv-ui-${name}-`));
  const home = path.join(root, 'home');
  makeHome(home);
  const fixture = makeFixture(path.join(home, 'Documents', 'fixture'));
  const openLog = path.join(root, 'opened.log');
  const openersFail = path.join(root, 'openers-fail');
  makeRecorders(path.join(root, 'bin'), openLog, openersFail);
  fs.mkdirSync(shotDir, { recursive: true });

  const certs = makeCertificates(fs.mkdtempSync(path.join(root, 'ca-')));
  // `down`: the feed peer drops every connection, as an unreachable server would.
  const feed = { body: null, file: null, down: false, requests: [] };
  const updatePeer = https.createServer({ key: certs.key, cert: certs.cert }, (req, res) => {
    feed.requests.push(req.url);
    if (feed.down) {
      req.socket.destroy();
    } else if (req.url.startsWith('/feed') && feed.body) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(feed.body);
    } else if (req.url.startsWith('/installer') && feed.file) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(feed.file);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  const updatePort = await listen(updatePeer);
  const llmPeer = http.createServer((req, res) => {
    if (globalThis.qvLlmPeer) return globalThis.qvLlmPeer(req, res); // a step file may answer as the LLM service
    res.writeHead(401, { 'Content-Type': 'application/json' });
    res.end('{"error":{"message":"no key in the test peer"}}');
  });
  const llmPort = await listen(llmPeer);

  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    QV_DATA_DIR: path.join(root, 'data'),
    QV_WEB_SHELL: '0',
    QV_WEB_SHELL_TEST: '1',
    QV_SYS_LANG: 'zh',
    QV_UPDATE_URL: `https://127.0.0.1:${updatePort}/feed`,
    QV_LLM_BASE: `http://127.0.0.1:${llmPort}`,
    SSL_CERT_FILE: certs.ca,
    PATH: `${path.join(root, 'bin')}:${process.env.PATH}`,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // Starts the program; `port` asks the web shell for that port (a restart keeps the address).
  const launch = (port = '0') => {
    const proc = spawn(program, [], { env: { ...env, QV_WEB_SHELL: port }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => (stderr += d));
    return new Promise((resolve, reject) => {
      let buf = '';
      const timer = setTimeout(() => {
        proc.kill('SIGKILL');
        reject(new Error(`no web shell line within ${START_MS} ms\n${stderr}`));
      }, START_MS);
      proc.stdout.on('data', (d) => {
        buf += d;
        for (const line of buf.split('\n')) {
          const m = WEB_SHELL_LINE.exec(line.trim());
          if (m) {
            clearTimeout(timer);
            resolve({ proc, shell: { base: m[1], port: m[2], token: m[3] } });
          }
        }
      });
      proc.on('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`program ended with ${code} before serving\n${stderr}`));
        // An end no one asked for is a fault of the program: said with what it wrote last.
        if (!stopping.has(proc)) {
          console.log(`     the program ended by itself (exit ${code}, signal ${signal}); its last words:\n${stderr.slice(-6000)}`);
        }
      });
    });
  };
  /** Stops the program as a user would (SIGTERM), SIGKILL after 10 s. */
  const stopping = new WeakSet();
  const stop = (proc) => new Promise((r) => {
    stopping.add(proc);
    if (proc.exitCode !== null || proc.signalCode !== null) return r();
    const t = setTimeout(() => {
      proc.kill('SIGKILL');
      r();
    }, 10_000);
    proc.once('exit', () => {
      clearTimeout(t);
      r();
    });
    proc.kill('SIGTERM');
  });
  let child;
  let shell;
  try {
    ({ proc: child, shell } = await launch());
  } catch (e) {
    // A program that never served is stopped with its peers, so a failed start leaves nothing running.
    updatePeer.close();
    llmPeer.close();
    throw e;
  }

  const profile = path.join(root, 'profile');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    viewport: { width: 1360, height: 860 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  // QV_PAGE_DIR: the page's files come from that folder (a fresh `vite build`)
  // instead of the copy embedded in the program; commands still go to the program.
  // `h.usePageDir` changes the folder for the loads that follow (null: the embedded page).
  let pageDir = null;
  let routed = false;
  const usePageDir = async (dir) => {
    pageDir = dir ? path.resolve(dir) : null;
    if (!pageDir || routed) return;
    routed = true;
    await servePage(context, () => pageDir);
  };
  await usePageDir(process.env.QV_PAGE_DIR);
  // A page load waits for the program's first snapshot, slow on a busy machine under the sanitizers.
  page.setDefaultNavigationTimeout(START_MS);
  const problems = [];
  const calls = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/qv_call') {
      try {
        calls.push(JSON.parse(r.postData() ?? 'null'));
      } catch {
        calls.push(null);
      }
    }
  });

  const headers = () => ({ 'Content-Type': 'application/json', 'X-QV-Token': shell.token });
  const post = async (route, body) => {
    const res = await fetch(new URL(route, shell.base), { method: 'POST', headers: headers(), body: JSON.stringify(body) });
    return { status: res.status, body: await res.json().catch(() => null) };
  };
  const results = { passed: 0, failed: 0, skipped: 0 };

  const h = {
    root, home, fixture, page, context, calls, problems, feed, updatePort, llmPort,
    get shell() { return shell; },
    /** Stops the program (SIGTERM) and waits for its end; the page stays open. */
    async stopProgram() {
      if (child) await stop(child);
      child = null;
    },
    /** Starts the program again on the same data and the same address; it makes a new token. */
    async startProgram() {
      ({ proc: child, shell } = await launch(shell.port));
    },
    /** Serves the page's files from `dir` (a `vite build` output) from the next load on; null: the embedded page. */
    usePageDir,
    url: (query = '') => `${shell.base}${query}#token=${shell.token}`,
    /** Loads the page afresh; going to the address already shown, or to a new fragment of it, would only move within the page. */
    async open(query = '') {
      const u = h.url(query);
      const samePage = page.url().split('#')[0] === u.split('#')[0];
      await page.goto(u);
      // only the fragment changed (a new token at the same address): the page is loaded afresh too
      if (samePage) await page.reload();
    },
    /** The page's elements of one action id. */
    byAction: (id) => page.locator(`[data-action="${id}"]`),
    /** From now on each alert, confirm or prompt of the page is dismissed; the returned list keeps their messages. */
    watchDialogs() {
      const messages = [];
      page.on('dialog', (d) => {
        messages.push(d.message());
        void d.dismiss();
      });
      return messages;
    },
    /** Sends a command; the reply envelope. */
    command: async (cmd, args = {}) => (await post('qv_call', { cmd, args })).body,
    /** Sends a command a step depends on; a command not built yet skips the step. */
    async seed(cmd, args = {}) {
      const reply = await h.command(cmd, args);
      const e = reply?.error;
      if (reply?.ok === false && (e?.code === 'E_UNAVAILABLE' || e?.key === 'err.core.unknownCommand')) throw new NotBuilt(cmd);
      assert.equal(reply?.ok, true, `${cmd} failed: ${JSON.stringify(reply)}`);
      return reply.value;
    },
    /**
     * A change to the library that shows nowhere on screen (a setting written
     * as it was): the pushed state's change mark moves, and the screens that
     * follow it read their lists again.
     */
    libraryChange: () => h.seed('settings.set_speed', { speed: 1 }),
    /** Queues the answer of the next folder dialog (a path, or null for cancel). */
    pick: async (p) => assert.equal((await post('test/dialog', { path: p })).status, 200),
    /** Pushes a drag event of the window: "enter", "leave" or "drop" with paths. */
    drop: async (type, paths = []) => assert.equal((await post('test/drop', { type, paths })).status, 200),
    /**
     * Puts one release on the update feed: the installer's bytes and the feed
     * naming them, signed with the test build's key, or with `signKey` (a key
     * of no one the program trusts). Without the build's key the step is skipped.
     */
    release({ version, installer = Buffer.from('#!/bin/sh\nexit 0\n'), notes = {}, signKey }) {
      if (!signKey && !fs.existsSync(updateKeyFile)) throw new NotBuilt('the test build\'s update signing key');
      const sha256 = crypto.createHash('sha256').update(installer).digest('hex');
      const signed = ['morvanta-update/1', version, sha256, String(installer.length)].join('\n');
      const key = signKey ?? crypto.createPrivateKey(fs.readFileSync(updateKeyFile));
      const sig = crypto.sign(null, Buffer.from(signed, 'utf8'), key).toString('hex');
      feed.down = false;
      feed.file = installer;
      feed.body = JSON.stringify({
        version, url: `https://127.0.0.1:${updatePort}/installer/morvanta-${version}-setup.exe`, size: installer.length,
        sha256, notes, sig,
      });
    },
    /** The shell operations the page sent. */
    async shellOps() {
      const res = await fetch(new URL('test/shell_ops', shell.base), { headers: headers() });
      return (await res.json()).value;
    },
    /** The calls of the recording openers, one array of arguments per call. */
    opened: () => (fs.existsSync(openLog) ? fs.readFileSync(openLog, 'utf8').split('\n').filter(Boolean).map((l) => l.split('\t')) : []),
    /** From now on the openers answer failure (`fail`) or record and succeed. */
    openersFail: (fail) => (fail ? fs.writeFileSync(openersFail, '') : fs.rmSync(openersFail, { force: true })),
    /** The page's commands of one name, in order. */
    sent: (cmd) => calls.filter((c) => c?.cmd === cmd),
    /** Waits until the page has sent `n` commands of one name. */
    async waitSent(cmd, n, timeout = WAIT_MS) {
      const deadline = Date.now() + timeout;
      while (h.sent(cmd).length < n) {
        if (Date.now() > deadline) throw new Error(`${cmd} sent ${h.sent(cmd).length} times, not ${n}`);
        await page.waitForTimeout(50);
      }
    },
    /**
     * Waits until the first run's folder step shows a tile for each folder the program suggests: the page
     * asks for them once the step opens and draws them when the answer comes. Their number.
     */
    async folderTilesShown() {
      const reply = await h.seed('fs.candidates');
      const want = (Array.isArray(reply) ? reply : reply?.candidates ?? []).length;
      await page.waitForFunction((n) => document.querySelectorAll('[data-action="onboard.toggle_folder"]').length === n,
        want, { timeout: WAIT_MS });
      return want;
    },
    async waitText(selector, want, timeout = WAIT_MS) {
      await page.waitForFunction(([s, w]) => [...document.querySelectorAll(s)].some((e) => e.textContent?.includes(w)),
        [selector, want], { timeout });
    },
    async screenshot(screen, layout, lang) {
      // a dialog still fading in would show the page through it: animations are run to their end first
      await page.screenshot({ path: path.join(shotDir, `${screen}-${layout}-${lang}.png`), animations: 'disabled' });
    },
    /**
     * Every visible button and link has an accessible name, and Tab shows the
     * focus ring. Tabbing starts from a click on `start` (a dialog's own part
     * keeps the dialog open).
     */
    async a11y(start = 'body') {
      const unnamed = await page.evaluate(() => {
        const visible = (e) => {
          const r = e.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
        };
        const named = (e) => {
          const label = e.getAttribute('aria-label') || e.getAttribute('aria-labelledby') || e.textContent?.trim() || e.getAttribute('title');
          return Boolean(label);
        };
        return [...document.querySelectorAll('button, a[href], [role="button"]')]
          .filter((e) => visible(e) && !named(e))
          .map((e) => e.outerHTML.slice(0, 120));
      });
      assert.deepEqual(unnamed, [], 'buttons and links without an accessible name');
      await page.locator(start).first().click({ position: { x: 2, y: 2 } });
      await page.keyboard.press('Tab');
      const ring = await page.evaluate(() => {
        const e = document.activeElement;
        if (!e || e === document.body) return 'nothing focused';
        const s = getComputedStyle(e);
        return s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0 ? 'ring' : `no ring on ${e.outerHTML.slice(0, 80)}`;
      });
      assert.equal(ring, 'ring');
    },
    async step(title, fn) {
      try {
        await fn();
        results.passed += 1;
        console.log(`ok   ${title}`);
      } catch (e) {
        if (e instanceof NotBuilt) {
          results.skipped += 1;
          console.log(`skip ${title}: ${e.message}`);
          return;
        }
        const pending = PENDING_AGAINST_BACK_END.get(title);
        if (pending) {
          results.skipped += 1;
          console.log(`skip ${title}: pending, ${pending}\n     ${String(e?.message ?? e).split('\n')[0]}`);
          return;
        }
        results.failed += 1;
        console.log(`FAIL ${title}\n     ${String(e?.stack ?? e).split('\n').slice(0, 6).join('\n     ')}`);
      }
    },
    /** Ends the run: the error check, the summary line, and everything started is stopped. */
    async finish() {
      await h.step('the page shows no console or page error', async () => {
        assert.deepEqual(problems, []);
      });
      await context.close().catch(() => {});
      if (child) await stop(child);
      updatePeer.close();
      llmPeer.close();
      fs.rmSync(root, { recursive: true, force: true });
      console.log(`${results.passed} passed, ${results.failed} failed, ${results.skipped} skipped`);
      return results;
    },
  };
  return h;
}

/** Runs one step file's steps and exits with its result. */
export async function runSteps(name, steps) {
  let h;
  try {
    h = await startHarness(name);
  } catch (e) {
    console.log(`FAIL start\n     ${e?.stack ?? e}`);
    console.log('0 passed, 1 failed, 0 skipped');
    process.exit(1);
  }
  if (!h) {
    console.log(`browser test: no program at ${program}; nothing run`);
    console.log('0 passed, 0 failed, 0 skipped');
    return;
  }
  try {
    await steps(h);
  } catch (e) {
    console.log(`FAIL ${name}\n     ${e?.stack ?? e}`);
    process.exitCode = 1;
  }
  const r = await h.finish();
  if (r.failed > 0) process.exitCode = 1;
}
