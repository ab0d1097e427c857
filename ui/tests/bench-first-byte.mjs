// Page-load benchmark of the web shell: the time to the first byte, and to the
// last, of every file of the page, asked for as Chromium asks (accepting
// Brotli), while the library indexes a source of generated files. Figures are
// printed, never asserted (goal: first byte of every file under 100 ms).
// Run: QV_PROGRAM=<program> node tests/bench-first-byte.mjs
// QV_BASELINE=<program>: a second program measured side by side in the same
// run, its requests taking turns with the first one's, each on its own data.
// QV_BENCH_FILES: files in the source (default 20,000); QV_BENCH_ROUNDS:
// requests per file and program (default 9).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const FILES = Number(process.env.QV_BENCH_FILES ?? 20_000);
const ROUNDS = Math.max(1, Number(process.env.QV_BENCH_ROUNDS ?? 9));
const ACCEPT = 'gzip, deflate, br, zstd';
const programs = [['this', process.env.QV_PROGRAM], ['baseline', process.env.QV_BASELINE]].filter(([, p]) => p);
if (programs.length === 0) {
  console.log('QV_PROGRAM is not set; nothing measured');
  process.exit(0);
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-first-byte-'));

function start(name, program) {
  const dir = path.join(root, name);
  const home = path.join(dir, 'home');
  fs.mkdirSync(home, { recursive: true });
  const env = {
    PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8', XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'), QV_WEB_SHELL: '0', QV_DATA_DIR: path.join(dir, 'data'),
  };
  const proc = spawn(path.resolve(program), [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${name}: no address within 120 s`)), 120_000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /web shell: http:\/\/127\.0\.0\.1:(\d+)\/#token=([A-Za-z0-9_-]+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ name, proc, port: Number(m[1]), token: m[2], home });
      }
    });
    proc.on('exit', () => reject(new Error(`${name} ended before it served`)));
  });
}

function request(shell, method, route, headers = {}, body = null) {
  return new Promise((resolve, reject) => {
    const begun = process.hrtime.bigint();
    const req = http.request({ host: '127.0.0.1', port: shell.port, method, path: route, headers, agent: false }, (res) => {
      const first = Number(process.hrtime.bigint() - begun) / 1e6;
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({
        status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), first,
        last: Number(process.hrtime.bigint() - begun) / 1e6,
      }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

async function command(shell, cmd, args = {}) {
  const body = Buffer.from(JSON.stringify({ cmd, args }), 'utf8');
  const r = await request(shell, 'POST', '/qv_call',
    { 'Content-Type': 'application/json', 'Content-Length': String(body.length), 'X-QV-Token': shell.token }, body);
  return JSON.parse(r.body.toString('utf8'));
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const shells = [];
try {
  for (const [name, program] of programs) shells.push(await start(name, program));
  for (const shell of shells) {
    const src = path.join(shell.home, 'bench-source');
    for (let i = 0; i < FILES; i += 1) {
      const sub = path.join(src, `d${Math.floor(i / 500)}`);
      if (i % 500 === 0) fs.mkdirSync(sub, { recursive: true });
      fs.writeFileSync(path.join(sub, `note-${i}.txt`), `generated note ${i} 生成的笔记 ${i % 97}\n`);
    }
    await command(shell, 'index.add_sources', { candidates: [] });
    await command(shell, 'fs.add_folder', { path: src });
  }
  // Each program's own page: the file names carry the build's content hashes,
  // so files are compared by name without the hash.
  const plainName = (f) => f.replace(/-[A-Za-z0-9_-]{8}\./, '.');
  for (const shell of shells) {
    const index = (await request(shell, 'GET', '/', { 'Accept-Encoding': 'identity' })).body.toString('utf8');
    shell.files = ['/', ...new Set([...index.matchAll(/(?:src|href)="(\/[^"]+)"/g)].map((m) => m[1]))];
  }
  const files = shells[0].files.map(plainName);
  const times = new Map();
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const name of files) {
      for (const shell of shells) {
        const file = shell.files.find((f) => plainName(f) === name);
        if (!file) continue;
        const r = await request(shell, 'GET', file, { 'Accept-Encoding': ACCEPT });
        const key = `${shell.name}\t${name}`;
        if (!times.has(key)) times.set(key, { first: [], last: [], bytes: r.body.length, enc: r.headers['content-encoding'] ?? '-' });
        times.get(key).first.push(r.first);
        times.get(key).last.push(r.last);
      }
    }
  }
  const snap = await command(shells[0], 'snapshot.get');
  console.log(`library while measured: ${snap.value?.fileSummary?.total ?? '?'} of ${FILES} files listed, indexing`);
  console.log('program\tfile\tencoding\tbytes\tfirst byte (median, max)\tlast byte (median)');
  for (const [key, t] of times) {
    console.log(`${key}\t${t.enc}\t${t.bytes}\t${median(t.first).toFixed(1)} ms, ${Math.max(...t.first).toFixed(1)} ms\t${median(t.last).toFixed(1)} ms`);
  }
  if (shells.length === 2) {
    for (const file of files) {
      const a = times.get(`this\t${file}`);
      const b = times.get(`baseline\t${file}`);
      if (!a || !b) continue;
      console.log(`ratio baseline/this, first byte of ${file}: ${(median(b.first) / median(a.first)).toFixed(1)}`);
    }
  }
} finally {
  for (const s of shells) s.proc.kill('SIGTERM');
  await new Promise((r) => setTimeout(r, 1000));
  fs.rmSync(root, { recursive: true, force: true });
}
