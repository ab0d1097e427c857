// Browser steps of the search, task and settings screens on the shared
// fixture: search with highlights and preview, empty and hostile queries, the
// task center's problems, pause and log export, and the settings sections
// (language, synonyms, storage, diagnostics).
// Run: QV_PROGRAM=<program> node tests/browser/screens.steps.mjs

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { NotBuilt, runSteps, WAIT_MS } from './harness.mjs';

const EVIL = '<img src=x onerror=alert(1)>.txt';
/** Indexing the fixture takes a moment on a busy machine. */
const INDEX_MS = 60_000;

await runSteps('screens', async (h) => {
  const { page, byAction } = h;
  const dialogs = h.watchDialogs();
  let ready = false;
  const need = () => { if (!ready) throw new NotBuilt('fs.add_folder'); };
  const open = async (pageId, query = '?ui=classic') => {
    await page.goto(h.url(query));
    // the same address again is only a jump within the page: load it afresh
    await page.reload();
    await page.locator(`[data-page="${pageId}"]`).click();
    await page.waitForSelector(`[data-screen="${pageId}"] .page`, { timeout: WAIT_MS });
  };
  const searchFor = async (q) => {
    await page.locator('.sinput').fill(q);
    await page.locator('.sinput').press('Enter');
  };
  const setMode = async (mode) => {
    await page.evaluate((m) => localStorage.setItem('qv.mode', m), mode);
    await page.reload();
  };
  const toastWith = async (text) => h.waitText('.toasts .toast', text);

  await h.step('setup: the fixture folder is in the library and searchable', async () => {
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
    await page.goto(h.url('?ui=classic'));
    await h.seed('index.add_sources', { candidates: [] });
    await h.seed('fs.add_folder', { path: h.fixture.dir });
    const until = Date.now() + INDEX_MS;
    for (;;) {
      const r = await h.command('search.query', { q: '违约金', mode: 'keyword' });
      if (r?.ok && r.value.hits.length > 0) break;
      assert.ok(Date.now() < until, `the fixture is not searchable: ${JSON.stringify(r)}`);
      await page.waitForTimeout(500);
    }
    ready = true;
  });

  await h.step('search: a home query lists contract.txt with the keyword marked and previews it', async () => {
    need();
    await page.goto(h.url('?ui=classic'));
    await page.locator('.bigsearch input').fill('违约金');
    await page.locator('.bigsearch input').press('Enter');
    await h.waitText('[data-screen="search"] .shead-n', '找到 1 个文件');
    const row = page.locator('.shit').first();
    // A result row is drawn only once the page's next frame finds it in view, and its rendered text reads
    // empty until then, however long a busy machine takes to get there: its text is read as written.
    assert.match(await row.locator('.shit-name').textContent(), /contract\.txt/);
    assert.equal(await row.locator('.vbadge').textContent(), '关键词');
    assert.equal(await row.locator('mark').first().textContent(), '违约金');
    assert.ok(!(await page.locator('.shits').textContent()).match(/[【】]/u), 'brackets shown');
    assert.match(await row.getAttribute('class'), /\bon\b/);
    await h.waitText('.spv .spv-path', path.join(h.fixture.dir, 'contract.txt'));
    await h.screenshot('search', 'classic', 'zh');
    await h.a11y();
  });

  await h.step('search: punctuation only shows 0 files and the empty line without asking the core', async () => {
    need();
    const before = h.sent('search.query').length;
    await searchFor('！？!!');
    await h.waitText('.shead-n', '找到 0 个文件');
    await h.waitText('.snone', '没有找到。');
    assert.equal(h.sent('search.query').length, before);
  });

  await h.step('search: a hostile name is shown as text and opens no dialog', async () => {
    need();
    await searchFor('img');
    await h.waitText('.shit-name', EVIL);
    assert.equal(await page.locator('.shits img, .spv img').count(), 0);
    assert.deepEqual(dialogs, []);
  });

  await h.step('search: "save as smart folder" opens the editor named after the query', async () => {
    need();
    await searchFor('invoice');
    // The header of the previous query already reads "found": wait for this query's hit.
    await h.waitText('.shit-name', 'invoice.md');
    await h.waitText('.shead-n', '找到');
    if (await byAction('search.save_smart').count() === 0) throw new NotBuilt('SmartFolderEditor');
    await byAction('search.save_smart').click();
    await h.waitText('.modal', '现在有 1 个文件符合');
    const names = await page.locator('.modal input').evaluateAll((l) => l.map((e) => e.value));
    assert.ok(names.includes('invoice'), `editor fields: ${names}`);
  });

  await h.step('search: a quick note is found by its words within seconds, and "edit note" opens it filled', async () => {
    need();
    await open('home');
    await byAction('top.note').click();
    await page.waitForSelector('.notedlg', { timeout: WAIT_MS });
    await h.waitText('.notedlg', '记一笔');
    await page.locator('[data-field="note-title"]').fill('电话表');
    await page.locator('[data-field="note-body"]').fill('call Alice 555');
    await byAction('note.save').click();
    await page.waitForSelector('.notedlg', { state: 'detached', timeout: WAIT_MS });
    const saved = Date.now();
    await page.locator('[data-page="search"]').click();
    const row = page.locator('.shit', { hasText: '电话表' });
    for (;;) {
      await searchFor('Alice');
      await h.waitText('.shead-n', '找到');
      if (await row.count() > 0) break;
      assert.ok(Date.now() - saved < INDEX_MS, 'the note is not found by "Alice"');
      await page.waitForTimeout(250);
    }
    console.log(`     the note was found ${Date.now() - saved} ms after saving`);
    await row.click();
    await h.waitText('.spv .spv-name', '电话表');
    await page.waitForSelector('.spv [data-action="search.edit_note"]', { timeout: WAIT_MS });
    await page.locator('.spv [data-action="search.edit_note"]').click();
    await page.waitForSelector('.notedlg', { timeout: WAIT_MS });
    assert.equal(await page.locator('.notedlg').getAttribute('aria-label'), '编辑笔记');
    await page.waitForFunction(() => document.querySelector('.notedlg [data-field="note-body"]')?.value === 'call Alice 555', null, { timeout: WAIT_MS });
    assert.equal(await page.locator('[data-field="note-title"]').inputValue(), '电话表');
    await byAction('note.cancel').click();
    await page.waitForSelector('.notedlg', { state: 'detached', timeout: WAIT_MS });
  });

  await h.step('tasks: the problems card names broken.docx as damaged and "retry all" sends index.retry_failed', async () => {
    need();
    await open('tasks');
    await page.waitForSelector('.tprob-row', { timeout: INDEX_MS });
    await h.waitText('.tprob-row', 'broken');
    await h.waitText('.tprob-row', '文件好像损坏了');
    const retries = h.sent('index.retry_failed').length;
    await byAction('tasks.retry').click();
    await h.waitSent('index.retry_failed', retries + 1);
    const sent = h.sent('index.retry_failed');
    assert.deepEqual(sent[sent.length - 1]?.args, {});
    await h.screenshot('tasks', 'classic', 'zh');
  });

  await h.step('tasks: "pause all" shows the banner and "resume all", kept after a reload', async () => {
    need();
    await open('tasks');
    await byAction('tasks.pause').click();
    await h.waitText('[data-action="tasks.pause"]', '继续全部');
    await page.waitForSelector('.tpaused');
    await page.reload();
    await page.locator('[data-page="tasks"]').click();
    await h.waitText('[data-action="tasks.pause"]', '继续全部');
    await byAction('tasks.pause').click();
    await h.waitText('[data-action="tasks.pause"]', '暂停全部');
    const sent = h.sent('index.pause');
    assert.deepEqual(sent[sent.length - 1]?.args, { on: false });
  });

  await h.step('tasks: error logs export to a new file in the exports folder each time', async () => {
    need();
    await setMode('advanced');
    await open('tasks');
    await page.locator('[data-action="tasks.tab"][data-tab="logs"]').click();
    await page.locator('[data-action="tasks.log_filter"] [data-filter="error"]').click();
    const files = [];
    for (let i = 0; i < 2; i += 1) {
      const n = await page.locator('.toasts .toast.ok').count();
      await byAction('tasks.export_log').click();
      await page.waitForFunction((k) => document.querySelectorAll('.toasts .toast.ok').length > k, n, { timeout: WAIT_MS });
      const text = await page.locator('.toasts .toast.ok').last().innerText();
      const m = /已导出 (\d+) 条核心日志到 (\/.+)$/su.exec(text.trim());
      assert.ok(m, `toast: ${text}`);
      const file = m[2];
      assert.match(file, /\/exports\//);
      const lines = fs.readFileSync(file, 'utf8').split('\n');
      assert.equal(lines[2], '# 筛选：error（只含错误）');
      files.push(file);
    }
    assert.notEqual(files[0], files[1]);
    await h.screenshot('tasks-logs', 'classic', 'zh');
    await setMode('simple');
  });

  await h.step('tasks: the queue table lists each task, and a paused scan is cancelled after asking, then started again', async () => {
    need();
    await setMode('advanced');
    await open('tasks');
    const table = page.locator('[role="region"][aria-label="任务队列"]');
    await table.waitFor({ timeout: WAIT_MS });
    const parse = table.locator('tr', { hasText: '解析「fixture」里的文件' });
    await parse.waitFor({ timeout: WAIT_MS });
    const cells = await parse.locator('td').allInnerTexts();
    assert.match(cells[0], /^parse\s/u);
    assert.equal(cells[2], '7 / 7');
    assert.equal(cells[3], '1');
    assert.equal(await parse.locator('td').nth(3).evaluate((e) => e.style.color), 'var(--c-bad)');
    assert.equal(cells[4], '失败');
    assert.match(cells[5], /文件损坏/u);
    assert.equal(await parse.locator('td').nth(6).locator('button').count(), 0, 'a failed task offers no cancel');

    const dir = path.join(h.home, 'Documents', 'later');
    fs.mkdirSync(dir, { recursive: true });
    for (let i = 0; i < 3; i += 1) fs.writeFileSync(path.join(dir, `later-${i}.txt`), `queued later ${i}\n`);
    await h.seed('index.pause', { on: true });
    try {
      await h.seed('fs.add_folder', { path: dir });
      const scan = table.locator('tr', { hasText: '扫描 later' });
      await scan.waitFor({ timeout: WAIT_MS });
      await h.waitText('.tqueue tr', '已暂停');
      assert.equal(await scan.locator('.tstatus').innerText(), '已暂停');
      assert.equal(await scan.locator('.spin').count(), 0, 'no spinner while paused');
      await h.screenshot('tasks-queue', 'classic', 'zh');
      await h.a11y();
      const id = await scan.getAttribute('data-task-id');
      const cancels = h.sent('tasks.cancel').length;
      await scan.locator('[data-action="tasks.cancel"]').click();
      const ask = scan.locator('[role="alertdialog"]');
      assert.match(await ask.innerText(), /已经做完的 0 项会保留/u);
      await scan.locator('[data-action="tasks.cancel_back"]').click();
      assert.equal(await ask.count(), 0);
      assert.equal(h.sent('tasks.cancel').length, cancels, '"don\'t cancel" sends nothing');
      await scan.locator('[data-action="tasks.cancel"]').click();
      await scan.locator('[data-action="tasks.cancel_confirm"]').click();
      await h.waitSent('tasks.cancel', cancels + 1);
      assert.deepEqual(h.sent('tasks.cancel').at(-1).args, { id });
      const again = table.locator(`tr[data-task-id="${id}"] [data-action="tasks.resume"]`);
      await again.waitFor({ timeout: WAIT_MS });
      assert.equal(await table.locator(`tr[data-task-id="${id}"] .tstatus`).innerText(), '已取消');
      const resumes = h.sent('tasks.resume').length;
      await again.click();
      await h.waitSent('tasks.resume', resumes + 1);
      assert.deepEqual(h.sent('tasks.resume').at(-1).args, { id });
    } finally {
      await h.seed('index.pause', { on: false });
    }
    await setMode('simple');
  });

  await h.step('tasks: the performance panel reads the figures every second and stops when left', async () => {
    need();
    await setMode('advanced');
    await open('tasks');
    const sent0 = h.sent('perf.get').length;
    await page.locator('[data-action="tasks.tab"][data-tab="perf"]').click();
    await page.waitForSelector('.tperf .tfig', { timeout: WAIT_MS });
    const figs = page.locator('.tperf .tfig');
    assert.match(await figs.nth(0).locator('.tfig-n').innerText(), /^\d[\d,.]*%$/u);
    assert.match(await figs.nth(1).locator('.tfig-n').innerText(), /^[1-9][\d,]* MB$/u);
    // the engine is not started in the test program: no memory figure, and the process named as stopped
    assert.equal(await figs.nth(2).locator('.tfig-n').innerText(), '—');
    assert.equal(await figs.nth(2).locator('.small').last().innerText(), '独立进程：已停止');
    assert.match(await figs.nth(3).locator('.small').last().innerText(), /^SQLite · \d+ 个向量$/u);
    const points = () => page.locator('.tperf svg.spark polyline').evaluate((e) => e.getAttribute('points').split(' ').filter(Boolean).length);
    const t0 = Date.now();
    await page.waitForFunction(() => (document.querySelector('.tperf svg.spark polyline')?.getAttribute('points') ?? '').split(' ').filter(Boolean).length >= 3,
      null, { timeout: WAIT_MS });
    const polls = h.sent('perf.get').length - sent0;
    const seconds = (Date.now() - t0) / 1000;
    assert.ok(polls >= 3 && polls <= Math.ceil(seconds) + 3, `${polls} reads in ${seconds.toFixed(1)} s`);
    assert.ok(await points() >= 3);
    await h.screenshot('tasks-perf', 'classic', 'zh');
    await h.a11y();
    await page.locator('[data-action="tasks.tab"][data-tab="queue"]').click();
    // the panel is gone, and its reads with it
    await page.waitForSelector('.tperf', { state: 'detached', timeout: WAIT_MS });
    const left = h.sent('perf.get').length;
    await page.waitForTimeout(2500);
    assert.equal(h.sent('perf.get').length, left, 'no reads after leaving the tab');
    await setMode('simple');
  });

  await h.step('settings: opens on storage; English switches at once, stays after a reload, and back', async () => {
    await open('settings');
    await page.waitForSelector('[data-section="storage"]');
    await page.locator('[data-action="settings.section"][data-sec="mode"]').click();
    const before = h.sent('settings.set_lang').length;
    await page.locator('[data-action="settings.lang"] [data-lang="auto"]').click().catch(() => {});
    await page.locator('[data-action="settings.lang"] [data-lang="en"]').click();
    await toastWith('Switched to English.');
    await h.waitText('h1', 'Settings');
    const snap = await h.command('snapshot.get');
    assert.equal(snap.value.lang, 'en');
    await page.reload();
    await page.locator('[data-page="settings"]').click();
    await h.waitText('h1', 'Settings');
    await page.locator('[data-action="settings.section"][data-sec="mode"]').click();
    await h.screenshot('settings', 'classic', 'en');
    const sentNow = h.sent('settings.set_lang').length;
    await page.locator('[data-action="settings.lang"] [data-lang="en"]').click();
    await page.waitForTimeout(300);
    assert.equal(h.sent('settings.set_lang').length, sentNow, 'the marked option sends nothing');
    await page.locator('[data-action="settings.lang"] [data-lang="zh-CN"]').click();
    await h.waitText('h1', '系统设置');
    assert.ok(h.sent('settings.set_lang').length > before);
  });

  await h.step('settings: a synonym group is added, found by search, deleted; an empty add sends nothing', async () => {
    need();
    await open('settings');
    await page.locator('[data-action="settings.section"][data-sec="syn"]').click();
    const count = async () => Number(/(\d+)/u.exec(await page.locator('.syn-count').innerText())[1]);
    const n0 = await count();
    await page.locator('.syn-add').fill('账单，发票');
    await byAction('syn.add').click();
    const sent = h.sent('syn.add');
    assert.deepEqual(sent[sent.length - 1]?.args, { words: ['账单', '发票'] });
    // the core keeps a group's words in its own order
    const pair = /^(账单 = 发票|发票 = 账单)$/u;
    await page.waitForFunction(() => [...document.querySelectorAll('.set-table .syn-words')].some((c) => /^(账单 = 发票|发票 = 账单)$/u.test(c.textContent)),
      null, { timeout: WAIT_MS });
    const row = page.locator('.set-table tr', { has: page.locator('.syn-words', { hasText: pair }) });
    assert.equal(await row.locator('td').first().innerText(), '我加的');
    assert.equal(await count(), n0 + 1);
    const adds = h.sent('syn.add').length;
    await page.locator('.syn-add').fill(' ，, ');
    await byAction('syn.add').click();
    await page.waitForTimeout(300);
    assert.equal(h.sent('syn.add').length, adds, 'an input without words sends nothing');
    await open('search');
    await searchFor('账单');
    await h.waitText('.shit', 'invoice.md');
    await h.waitText('.shit .vbadge', '同义词');
    await open('settings');
    await page.locator('[data-action="settings.section"][data-sec="syn"]').click();
    await page.locator('.set-table tr', { has: page.locator('.syn-words', { hasText: pair }) }).locator('[data-action="syn.remove"]').click();
    await page.waitForFunction(() => ![...document.querySelectorAll('.set-table .syn-words')].some((c) => /^(账单 = 发票|发票 = 账单)$/u.test(c.textContent)),
      null, { timeout: WAIT_MS });
    assert.equal(await count(), n0);
  });

  await h.step('settings: a picked folder becomes an available storage location', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-usb-'));
    try {
      await open('settings');
      await page.waitForSelector('[data-section="storage"]');
      await h.pick(dir);
      await byAction('storage.add_usb').click();
      await h.waitText('.stor', dir);
      const card = page.locator('.stor', { hasText: dir });
      await h.waitText('.stor .pill', '可用');
      assert.match(await card.locator('.pill').innerText(), /可用/);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  await h.step('settings: diagnostics checks the database and opens the data folder', async () => {
    await setMode('advanced');
    await open('settings');
    await page.locator('[data-action="settings.section"][data-sec="diag"]').click();
    await byAction('diag.check').click();
    await h.waitText('.diag-check[role="status"]', '数据库检查通过');
    const before = h.opened().length;
    await byAction('diag.open_dir').click();
    await page.waitForSelector('.diag-open[role="status"]', { timeout: WAIT_MS });
    const text = await page.locator('.diag-open').innerText();
    await page.waitForFunction(() => true);
    const until = Date.now() + WAIT_MS;
    while (h.opened().length === before && Date.now() < until) await page.waitForTimeout(100);
    const last = h.opened().slice(before).find((l) => l[0] === 'xdg-open');
    assert.ok(last, `no xdg-open call; status: ${text}`);
    assert.ok(text.includes(last[1]), `status ${text} names ${last[1]}`);
    await h.screenshot('settings-diag', 'classic', 'zh');
    await setMode('simple');
  });
  const figures = async (label) => page.evaluate((l) => {
    const list = [...(window.__qvPerf?.[l] ?? [])].sort((a, b) => a - b);
    return list.length === 0 ? null : { count: list.length, median: list[Math.floor(list.length / 2)], max: list[list.length - 1] };
  }, label);

  await h.step('search: data-to-paint of 50 hits (median of 20 searches), the same hits again and new hits each time', async () => {
    need();
    const dir = path.join(h.home, 'Documents', 'fifty');
    fs.mkdirSync(dir, { recursive: true });
    for (let i = 0; i < 50; i += 1) {
      fs.writeFileSync(path.join(dir, `note-${i}.txt`), `zebrafinch ${i} appears in this note\n`);
      fs.writeFileSync(path.join(dir, `bird-${i}.txt`), `quetzal ${i} is another bird\n`);
    }
    await h.seed('fs.add_folder', { path: dir });
    const until = Date.now() + INDEX_MS;
    for (const q of ['zebrafinch', 'quetzal']) {
      for (;;) {
        const r = await h.command('search.query', { q, mode: 'keyword' });
        if (r?.ok && r.value.hits.length >= 50) break;
        assert.ok(Date.now() < until, `50 hits of ${q} not found: ${r?.value?.hits?.length}`);
        await page.waitForTimeout(500);
      }
    }
    await open('search');
    for (const [what, queries] of [['the same hits again', ['zebrafinch ', 'zebrafinch']], ['new hits each time', ['quetzal', 'zebrafinch']]]) {
      await page.evaluate(() => { if (window.__qvPerf) window.__qvPerf['search.query'] = []; });
      for (let i = 0; i < 20; i += 1) {
        await searchFor(queries[i % 2]);
        await page.waitForFunction((n) => (window.__qvPerf?.['search.query']?.length ?? 0) >= n, i + 1, { timeout: WAIT_MS });
      }
      assert.equal(await page.locator('.shit').count(), 50);
      const f = await figures('search.query');
      console.log(`     search data-to-paint, 50 hits, ${what}: ${f.count} searches, median ${f.median.toFixed(1)} ms, max ${f.max.toFixed(1)} ms`);
    }
  });

  await h.step('tasks: render-to-commit of a snapshot push with 300 log entries (median)', async () => {
    need();
    for (let i = 0; i < 300; i += 25) {
      await Promise.all(Array.from({ length: 25 }, () => h.command('env.fix', { id: 'none' })));
    }
    const snap = await h.command('snapshot.get');
    assert.ok(snap.value.logs.length >= 300, `log entries: ${snap.value.logs.length}`);
    await setMode('advanced');
    await open('tasks');
    await page.locator('[data-action="tasks.tab"][data-tab="logs"]').click();
    await page.waitForSelector('.tlog-rows .tlog');
    await page.evaluate(() => { if (window.__qvPerf) window.__qvPerf['tasks.commit'] = []; });
    for (let i = 0; i < 20; i += 1) {
      await h.command('settings.set_watch', { on: i % 2 === 0 });
      await page.waitForFunction((n) => (window.__qvPerf?.['tasks.commit']?.length ?? 0) >= n, i + 1, { timeout: WAIT_MS });
    }
    assert.equal(await page.locator('.tlog-rows .tlog').count(), 120);
    const f = await figures('tasks.commit');
    console.log(`     tasks snapshot render-to-commit, ${snap.value.logs.length} log entries: ${f.count} pushes, median ${f.median.toFixed(1)} ms, max ${f.max.toFixed(1)} ms`);
    await h.command('settings.set_watch', { on: true });
    await setMode('simple');
  });

  const KEY = 'sk-test-key-7f3a';
  /** An OpenAI-style service on 127.0.0.1 that records each request and answers by the request's output format. */
  const llmPeer = (seen) => (req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      seen.push({ url: req.url, auth: req.headers.authorization ?? '', body });
      const send = (obj) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      if (req.url.endsWith('/models')) return send({ data: [{ id: 'deepseek-chat' }, { id: 'deepseek-reasoner' }] });
      const user = JSON.parse(body).messages.at(-1).content;
      const content = user.includes('"points"')
        ? JSON.stringify({ points: [{ text: '违约金按日计算', ref: 1 }] })
        : user.includes('"sections"')
          ? JSON.stringify({ sections: { done: [{ text: '整理了合同', ref: 1 }], progress: [], next: [{ text: '核对违约金', ref: 1 }] } })
          : '合同约定了违约金 [1]。';
      return send({ choices: [{ message: { role: 'assistant', content } }] });
    });
  };

  await h.step('AI: a DeepSeek key is kept as a hint, the test lists models, and search, summary and report answer from the peer', async () => {
    need();
    const seen = [];
    globalThis.qvLlmPeer = llmPeer(seen);
    try {
      await open('settings');
      await page.locator('[data-action="settings.section"][data-sec="llm"]').click();
      await page.locator('[data-action="llm.provider"][data-provider="deepseek"]').click();
      await page.waitForSelector('.llm-key');
      assert.equal(await page.locator('.llm-key').getAttribute('type'), 'password');
      assert.equal(await page.locator('.llm-key').getAttribute('autocomplete'), 'off');
      await page.locator('.llm-key').fill(KEY);
      await byAction('llm.key').click();
      await h.waitText('.llm-saved', '已保存：');
      assert.ok((await page.locator('.llm-saved code').innerText()).includes(KEY.slice(-4)));
      assert.ok(!(await page.locator('body').innerText()).includes(KEY), 'the key is never shown');
      await byAction('llm.test').click();
      await page.waitForSelector('[data-action="llm.model"]:not([disabled])', { timeout: WAIT_MS });
      await page.locator('[data-action="llm.model"]', { hasText: 'deepseek-chat' }).click();
      assert.ok(seen.some((r) => r.url.endsWith('/models') && r.auth.endsWith(KEY)));
      await h.screenshot('settings-llm', 'classic', 'zh');

      await open('search');
      await searchFor('违约金');
      await h.waitText('.shead-n', '找到 1 个文件');
      const asked = seen.length;
      await page.locator('.shead [data-action="search.ai"]').click();
      await h.waitText('.sanswer-text', '合同约定了违约金 [1]。');
      await h.waitText('[data-action="search.ai_source"]', '[1] contract.txt');
      const chat = seen.slice(asked).find((r) => r.url.endsWith('/chat/completions'));
      assert.ok(chat && chat.body.includes('违约金'), 'the peer got the question');
      const maxSnippets = (await h.command('snapshot.get')).value.llm.maxSnippets;
      const sentPassages = (JSON.parse(chat.body).messages.at(-1).content.match(/\[\d+\]/gu) ?? []).length;
      assert.ok(sentPassages <= maxSnippets, `${sentPassages} passages sent, at most ${maxSnippets}`);
      await h.screenshot('search-answer', 'classic', 'zh');

      await page.goto(h.url('?ui=new'));
      await page.reload();
      await page.locator('.nnavi[data-area="use"]').click();
      const before = seen.length;
      await page.locator('[data-action="v2.card.summary"]').click();
      await page.locator('.zpick-q').fill('contract');
      await page.locator('.zpick-row', { hasText: 'contract.txt' }).click();
      await page.locator('[data-action="v2.tools.next"]').click();
      await h.waitText('.zconfirm', 'DeepSeek');
      assert.equal(seen.length, before, 'nothing is sent before "Send"');
      await page.locator('[data-action="v2.tools.send"]').click();
      await h.waitText('.zres', '违约金按日计算');
      await page.locator('[data-action="v2.tools.close"]').last().click();

      await page.locator('[data-action="v2.card.report"]').click();
      await page.locator('.zpick-q').fill('contract');
      await page.locator('.zpick-row', { hasText: 'contract.txt' }).click();
      await page.locator('[data-action="v2.tools.next"]').click();
      await page.locator('[data-action="v2.tools.send"]').click();
      await h.waitText('.zres', '整理了合同');
      await h.screenshot('tools-report', 'new', 'zh');
      await page.locator('[data-action="v2.tools.close"]').last().click();
    } finally {
      delete globalThis.qvLlmPeer;
    }
  });

  await h.step('AI: the report exports as Markdown and as a Word file', async () => {
    need();
    const probe = await h.command('report.export', { markdown: '# x', format: 'md' });
    if (probe?.ok === false && (probe.error?.code === 'E_UNAVAILABLE' || probe.error?.key === 'err.core.unknownCommand')) throw new NotBuilt('report.export');
    const seen = [];
    globalThis.qvLlmPeer = llmPeer(seen);
    try {
      await page.goto(h.url('?ui=new'));
      await page.reload();
      await page.locator('.nnavi[data-area="use"]').click();
      await page.locator('[data-action="v2.card.report"]').click();
      await page.locator('.zpick-q').fill('contract');
      await page.locator('.zpick-row', { hasText: 'contract.txt' }).click();
      await page.locator('[data-action="v2.tools.next"]').click();
      await page.locator('[data-action="v2.tools.send"]').click();
      await h.waitText('.zres', '整理了合同');
      for (const [action, ext] of [['v2.tools.export_md', '.md'], ['v2.tools.export_docx', '.docx']]) {
        const n = await page.locator('.toasts .toast').count();
        await page.locator(`[data-action="${action}"]`).click();
        await page.waitForFunction((k) => document.querySelectorAll('.toasts .toast').length > k, n, { timeout: WAIT_MS });
        const last = page.locator('.toasts .toast').last();
        const text = (await last.innerText()).trim();
        assert.match(await last.getAttribute('class'), /\bok\b/u, `toast: ${text}`);
        const m = /已导出到 (\/.+)$/u.exec(text);
        assert.ok(m && m[1].endsWith(ext), `toast: ${text}`);
        const bytes = fs.readFileSync(m[1]);
        if (ext === '.md') assert.match(bytes.toString('utf8'), /整理了合同/u);
        else {
          assert.equal(bytes.subarray(0, 2).toString('latin1'), 'PK');
          assert.ok(bytes.includes(Buffer.from('word/document.xml')));
        }
      }
      await page.locator('[data-action="v2.tools.close"]').last().click();
    } finally {
      delete globalThis.qvLlmPeer;
    }
  });

  await h.step('settings: start with the session adds and removes the autostart entry', async () => {
    const entry = path.join(h.home, '.config', 'autostart', 'com.quarvel.odsk.desktop');
    await open('settings');
    await page.locator('[data-action="settings.section"][data-sec="env"]').click();
    const toggle = page.locator('[data-group="autostart"] [data-action="settings.autostart_toggle"]');
    await page.waitForSelector('[data-group="autostart"] [data-action="settings.autostart_toggle"]:not([disabled])', { timeout: WAIT_MS });
    assert.equal(fs.existsSync(entry), false);
    await toggle.click();
    await toastWith('已设为开机自动启动。');
    const until = Date.now() + WAIT_MS;
    while (!fs.existsSync(entry) && Date.now() < until) await page.waitForTimeout(100);
    assert.ok(fs.existsSync(entry), 'the entry is written');
    await h.screenshot('settings-env', 'classic', 'zh');
    await page.waitForSelector('[data-group="autostart"] [data-action="settings.autostart_toggle"]:not([disabled])');
    await toggle.click();
    while (fs.existsSync(entry) && Date.now() < until + WAIT_MS) await page.waitForTimeout(100);
    assert.equal(fs.existsSync(entry), false, 'the entry is removed');
  });

  await h.step('screens read well in English in the new layout, with names and a focus ring', async () => {
    need();
    await h.seed('settings.set_lang', { lang: 'en' });
    try {
      for (const [screen, title] of [['search', 'Smart Search'], ['tasks', 'Task Center'], ['settings', 'Settings']]) {
        await page.goto(h.url('?ui=new'));
        await page.reload();
        const way = { search: '[data-action="v2.search"]', tasks: '[data-action="v2.dock"]', settings: '.nnavi[data-area="settings"]' }[screen];
        await page.locator(way).click();
        await h.waitText('h1', title);
        await h.screenshot(screen, 'new', 'en');
        await h.a11y();
      }
    } finally {
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  });

  await h.step('tools: duplicates lists dup-a and dup-b as one group, oldest first, and shows a copy in its folder', async () => {
    need();
    await h.seed('settings.set_lang', { lang: 'en' });
    await page.goto(h.url('?ui=new'));
    await page.reload();
    await page.locator('.nnavi[data-area="organize"]').click();
    await page.locator('[data-action="v2.tool.dup"]').click();
    await h.waitText('.modal.ztool', 'This only lists files.');
    await page.waitForSelector('.zdup-group', { timeout: WAIT_MS });
    assert.equal(await page.locator('.zdup-group').count(), 1);
    const head = await page.locator('.zdup-h b').innerText();
    assert.ok(['dup-a.txt', 'dup-b.txt'].includes(head), head);
    assert.match(await page.locator('.zdup-h').innerText(), /2 copies, .+ each/u);
    const first = page.locator('.zdup-row').first();
    assert.equal(await first.locator('.zdup-oldest').innerText(), 'Oldest');
    assert.ok((await first.locator('.zdup-path').innerText()).endsWith(head));
    await h.screenshot('tools-dup', 'new', 'en');
    const before = h.opened().length;
    await first.locator('[data-action="v2.tools.reveal"]').click();
    const until = Date.now() + WAIT_MS;
    while (h.opened().length === before && Date.now() < until) await page.waitForTimeout(100);
    assert.equal(h.sent('files.reveal').length > 0, true);
    assert.ok(h.opened().length > before, 'the reveal reached the file manager');
    await h.seed('settings.set_lang', { lang: 'zh-CN' });
  });

  await h.step('tools: a failed "show in folder" in the duplicates dialog is told where it can be read, clear of the dialog\'s buttons, which keep their place', async () => {
    need();
    await page.setViewportSize({ width: 1100, height: 700 });
    h.openersFail(true);
    try {
      for (const [lang, short] of [['zh-CN', 'zh'], ['en', 'en']]) {
        await h.seed('settings.set_lang', { lang });
        await page.goto(h.url('?ui=new'));
        await page.reload();
        await page.locator('.nnavi[data-area="organize"]').click();
        await page.locator('[data-action="v2.tool.dup"]').click();
        const reveal = page.locator('.zdup-row [data-action="v2.tools.reveal"]').first();
        await reveal.waitFor({ timeout: WAIT_MS });
        /** Where each of the dialog's own buttons (its head's and its foot's) is drawn. */
        const places = () => page.evaluate(() => [...document.querySelectorAll('.modal.ztool > :not(.mbody) button')]
          .map((b) => { const r = b.getBoundingClientRect(); return `${b.getAttribute('data-action') ?? b.getAttribute('aria-label')} ${Math.round(r.left)},${Math.round(r.top)}`; }));
        const before = await places();
        assert.ok(before.length >= 2, `the dialog's buttons: ${before}`);
        const n = await page.locator('.toast.warn').count();
        // the button shows it is working from the click until the answer
        await reveal.evaluate((e) => {
          window.qvBusySeen = [];
          new MutationObserver(() => window.qvBusySeen.push(e.getAttribute('data-busy'))).observe(e, { attributes: true });
        });
        await reveal.click();
        await page.waitForFunction((k) => document.querySelectorAll('.toast.warn').length > k, n, { timeout: WAIT_MS });
        assert.ok((await page.evaluate(() => window.qvBusySeen)).includes('true'), `${lang}: "show in folder" showed no sign of working`);
        // a second message, as a person who clicks twice gets
        await reveal.click();
        await page.waitForFunction((k) => document.querySelectorAll('.toast.warn').length > k + 1, n, { timeout: WAIT_MS });
        const toast = page.locator('.toast.warn').last();
        await page.waitForFunction(() => [...document.getAnimations()].every((a) => a.playState !== 'running'), null, { timeout: WAIT_MS });
        assert.deepEqual(await places(), before, `${lang}: the dialog's buttons moved while its messages show`);
        const seen = await toast.evaluate((e) => {
          const r = e.getBoundingClientRect();
          // the message lets clicks through: what is drawn at its centre is found with it counted for once
          const was = e.style.pointerEvents;
          e.style.pointerEvents = 'auto';
          const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          e.style.pointerEvents = was;
          const inView = r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth;
          // the dialog's buttons still take their own clicks
          const buttons = [...document.querySelectorAll('.modal.ztool button')].filter((b) => {
            const q = b.getBoundingClientRect();
            return q.width > 0 && q.top >= 0 && q.bottom <= window.innerHeight;
          }).flatMap((b) => {
            const q = b.getBoundingClientRect();
            const hit = document.elementFromPoint(q.left + q.width / 2, q.top + q.height / 2);
            return b.contains(hit) || !e.contains(hit) ? [] : [b.getAttribute('data-action') ?? b.textContent];
          });
          return { mine: e.contains(at), at: at ? `${at.tagName}.${at.className}` : 'none', inView, covered: buttons };
        });
        assert.ok(seen.mine && seen.inView, `${lang}: at the toast's centre is ${seen.at}; in view: ${seen.inView}`);
        assert.deepEqual(seen.covered, [], `${lang}: the toast covers buttons of the dialog`);
        await h.screenshot('tools-dup-failed-1100', 'new', short);
        // and when the messages have gone, the buttons are still where they were
        await page.waitForFunction(() => document.querySelectorAll('.toast.warn').length === 0, null, { timeout: WAIT_MS });
        assert.deepEqual(await places(), before, `${lang}: the dialog's buttons moved when its messages went`);
        await page.locator('.modal.ztool [data-action="v2.tools.close"]').first().click();
      }
    } finally {
      h.openersFail(false);
      await page.setViewportSize({ width: 1360, height: 860 });
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
    }
  });

  await h.step('every screen and tool dialog reads well in both languages and both layouts, with names and a focus ring', async () => {
    need();
    const seen = [];
    globalThis.qvLlmPeer = llmPeer(seen);
    const ways = { search: '[data-action="v2.search"]', tasks: '[data-action="v2.dock"]', settings: '.nnavi[data-area="settings"]' };
    const show = async (layout, screen) => {
      await page.goto(h.url(`?ui=${layout}`));
      await page.reload();
      await page.locator(layout === 'classic' ? `[data-page="${screen}"]` : ways[screen]).click();
      await page.waitForSelector(`[data-screen="${screen}"] .page`, { timeout: WAIT_MS });
    };
    const shoot = async (screen, layout, lang, start) => {
      await h.screenshot(screen, layout, lang);
      await h.a11y(start);
    };
    try {
      for (const lang of ['zh', 'en']) {
        await h.seed('settings.set_lang', { lang: lang === 'zh' ? 'zh-CN' : 'en' });
        for (const layout of ['classic', 'new']) {
          await page.goto(h.url(`?ui=${layout}`));
          await setMode('simple');
          await show(layout, 'search');
          await shoot('search-hint', layout, lang);
          await searchFor(lang === 'zh' ? '违约金' : 'penalty');
          await page.waitForSelector('.shit.on', { timeout: WAIT_MS });
          await h.waitText('.spv .spv-path', 'contract.txt');
          await shoot('search', layout, lang);
          await page.locator('.shead [data-action="search.ai"]').click();
          await page.waitForSelector('.sanswer-text', { timeout: WAIT_MS });
          await shoot('search-answer', layout, lang);

          await show(layout, 'tasks');
          await page.waitForSelector('.tprob-row', { timeout: WAIT_MS });
          await shoot('tasks', layout, lang);
          await setMode('advanced');
          await show(layout, 'tasks');
          await page.waitForSelector('.tqueue tr[data-task-id]', { timeout: WAIT_MS });
          await shoot('tasks-queue', layout, lang);
          await page.locator('[data-action="tasks.tab"][data-tab="logs"]').click();
          await page.waitForSelector('.tlog-rows .tlog', { timeout: WAIT_MS });
          await shoot('tasks-logs', layout, lang);
          await page.locator('[data-action="tasks.tab"][data-tab="perf"]').click();
          await page.waitForSelector('.tperf .tfig', { timeout: WAIT_MS });
          await shoot('tasks-perf', layout, lang);

          await show(layout, 'settings');
          const sections = await page.locator('[data-action="settings.section"]').evaluateAll((l) => l.map((e) => e.dataset.sec));
          assert.ok(sections.includes('diag'), `sections: ${sections}`);
          for (const sec of sections) {
            await page.locator(`[data-action="settings.section"][data-sec="${sec}"]`).click();
            await page.waitForSelector(`[data-section="${sec}"]`, { timeout: WAIT_MS });
            // a section that reads something on opening (the system check) is shot once it has its answer
            await page.waitForFunction(() => !document.querySelector('.set-body .spin'), null, { timeout: WAIT_MS }).catch(() => {});
            await shoot(`settings-${sec}`, layout, lang);
          }
          await setMode('simple');
        }

        // the AI tools are cards of the new layout's areas
        await page.goto(h.url('?ui=new'));
        await page.reload();
        await page.locator('.nnavi[data-area="organize"]').click();
        await page.locator('[data-action="v2.tool.dup"]').click();
        await page.waitForSelector('.zdup-group', { timeout: WAIT_MS });
        await shoot('tools-dup', 'new', lang, '.modal .title');
        await page.locator('.mh [data-action="v2.tools.close"]').click();
        for (const [tool, want] of [['summary', '违约金按日计算'], ['report', '整理了合同']]) {
          await page.locator('.nnavi[data-area="use"]').click();
          await page.locator(`[data-action="v2.card.${tool}"]`).click();
          await page.locator('.zpick-q').fill('contract');
          await page.locator('.zpick-row', { hasText: 'contract.txt' }).click();
          await page.locator('[data-action="v2.tools.next"]').click();
          await page.waitForSelector('.zconfirm', { timeout: WAIT_MS });
          await shoot(`tools-${tool}-confirm`, 'new', lang, '.modal .title');
          await page.locator('[data-action="v2.tools.send"]').click();
          await h.waitText('.zres', want);
          await shoot(`tools-${tool}`, 'new', lang, '.modal .title');
          await page.locator('.mh [data-action="v2.tools.close"]').click();
        }
      }
    } finally {
      delete globalThis.qvLlmPeer;
      await h.seed('settings.set_lang', { lang: 'zh-CN' });
      await setMode('simple');
    }
  });
});
