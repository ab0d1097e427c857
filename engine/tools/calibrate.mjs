// Calibration data for the score scale of the embedding model, made from
// manual pages (never from the questions the benchmark asks):
// - query and passage: the first sentence of a section, asked as a query,
//   against another passage of the same section (related) and against
//   passages of pages of other commands (unrelated);
// - ranking: the same queries against every passage of the sampled pages,
//   pages ranked by their best passage as search by meaning ranks files;
// - files: the unit sum of a page's passage vectors (what "Sort for me"
//   clusters) against a page of the same command family (doveadm-*, git-*:
//   related) and against pages of other families (unrelated).
// Prints the score distributions and how often each side falls on the wrong
// side of the fixed floors (0.5 for search, 0.58/0.62/0.66 for clusters).
//
//   node tools/calibrate.mjs [--distractors DIR] MANDIR...
//
// MANDIR and DIR are folders of gzip'd manual pages. The pages of DIR (long
// ones: a library's books) join the ranking of files only, as pages no query
// asks for, each with thousands of passages to win by chance.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { join, basename } from 'node:path';
import { embedAll, embedOne } from '../qv_engine/embed.mjs';

const args = process.argv.slice(2);
const distractorAt = args.indexOf('--distractors');
const distractorDir = distractorAt < 0 ? null : args[distractorAt + 1];
if (distractorAt >= 0) args.splice(distractorAt, 2);
const dirs = args;
if (!dirs.length) {
  console.error('usage: node tools/calibrate.mjs MANDIR...');
  process.exit(2);
}

function listPages(dir) {
  const out = [];
  for (const n of readdirSync(dir).sort()) {
    const p = join(dir, n);
    if (statSync(p).isDirectory()) out.push(...listPages(p));
    else if (n.endsWith('.gz')) out.push(p);
  }
  return out;
}

// Sections of a page: heading and body lines, roff requests dropped.
function sections(path) {
  const text = gunzipSync(readFileSync(path)).toString('utf8');
  const out = [];
  let cur = null;
  for (let line of text.split('\n')) {
    if (line.startsWith('.\\"')) continue;
    const sh = /^\.S[Hh]\s+(.*)$/.exec(line);
    if (sh) {
      cur = { head: sh[1].replace(/"/g, ''), lines: [] };
      out.push(cur);
      continue;
    }
    line = line.replace(/^\.[A-Za-z]{1,3} */, '').replace(/\\f[BIRP]/g, '').replace(/\\-/g, '-').replace(/\\&/g, '');
    if (cur && line.trim()) cur.lines.push(line.trim());
  }
  return out.filter((s) => s.lines.length);
}

// Passages of about 120 characters, as the library cuts them.
function chunks(text) {
  const out = [];
  let cur = '';
  for (const piece of text.split(/(?<=[。！？；\n.])/)) {
    cur += piece;
    if (cur.length >= 120) {
      out.push(cur);
      cur = '';
    }
  }
  if (cur.trim()) out.push(cur);
  return out;
}

const dot = (a, b) => {
  let s = 0;
  for (let i = 0; i < a.length; i++) s += a[i] * b[i];
  return s;
};

function family(path) {
  const n = basename(path).replace(/\.gz$/, '').replace(/\.[0-9a-z]+$/, '');
  const m = /^([a-z0-9]+)[-_.]/.exec(n);
  return m ? m[1] : n;
}

function readPage(path) {
  const secs = sections(path);
  // The page's beginning as the library would send it with its passages.
  const opening = secs.map((x) => x.head + '\n' + x.lines.join('\n')).join('\n');
  return { path, title: basename(path).replace(/\.gz$/, ''), family: family(path), secs, opening };
}

const pages = [];
for (const d of dirs) {
  for (const p of listPages(d)) {
    try {
      const pg = readPage(p);
      if (pg.secs.length < 2) continue;
      pages.push(pg);
    } catch {
      // an unreadable page is left out
    }
  }
}
console.log(`${pages.length} pages`);

// Deterministic choice of pages: every k-th.
const pick = (list, n) => list.filter((_, i) => i % Math.max(1, Math.floor(list.length / n)) === 0).slice(0, n);

function stats(name, xs, floor, above) {
  xs.sort((a, b) => a - b);
  const q = (p) => xs[Math.min(xs.length - 1, Math.floor(xs.length * p))].toFixed(3);
  const wrong = xs.filter((x) => (above ? x < floor : x >= floor)).length;
  console.log(`${name.padEnd(34)} n=${String(xs.length).padStart(5)} p10 ${q(0.1)} p50 ${q(0.5)} p90 ${q(0.9)}` +
    `  ${above ? 'below' : 'at or above'} ${floor}: ${((100 * wrong) / xs.length).toFixed(1)}%`);
}

// Query against passage.
const related = [];
const unrelated = [];
const sample = pick(pages, 400);
for (let i = 0; i < sample.length; i++) {
  const pg = sample[i];
  for (const s of pg.secs.slice(1, 4)) {
    const body = s.lines.join(' ');
    const cs = chunks(body);
    if (cs.length < 2) continue;
    const first = cs[0].split(/(?<=[.。])\s*/)[0].slice(0, 80);
    const q = embedOne(first, 512, 'query');
    related.push(dot(q, embedOne(pg.title + '：' + cs[1], 512)));
    const other = sample[(i + 7) % sample.length];
    if (other.family === pg.family) continue;
    const os = other.secs[Math.min(1, other.secs.length - 1)];
    const oc = chunks(os.lines.join(' '));
    unrelated.push(dot(q, embedOne(other.title + '：' + oc[0], 512)));
  }
}
stats('query vs passage, same section', related, 0.5, true);

// Ranking, which no affine calibration changes: each query against the pool
// of every sampled passage; the share whose own section's passage is among
// the five best.
{
  const pool = [];
  const queries = [];
  for (const pg of sample) {
    for (const s of pg.secs.slice(1, 4)) {
      const cs = chunks(s.lines.join(' '));
      if (cs.length < 2) continue;
      queries.push([pool.length, embedOne(cs[0].split(/(?<=[.。])\s*/)[0].slice(0, 80), 512, 'query')]);
      pool.push(embedOne(pg.title + '：' + cs[1], 512));
    }
  }
  let top5 = 0;
  for (const [own, q] of queries) {
    const mine = dot(q, pool[own]);
    let better = 0;
    for (let j = 0; j < pool.length && better < 5; j++) if (j !== own && dot(q, pool[j]) > mine) better++;
    if (better < 5) top5++;
  }
  console.log(`query finds its section's passage in the first five of ${pool.length}: ${((100 * top5) / queries.length).toFixed(1)}%`);
}
stats('query vs passage, other page', unrelated, 0.5, false);

// Files ranked as search by meaning ranks them (a file's best passage), every
// passage of a page embedded with its page's opening: a section's first
// sentence, asked as a query, against every other passage of the sampled
// pages; the share whose own page is among the five best files.
{
  const passages = []; // [page index, section index, chunk index, vector]
  const ranked = sample.slice();
  for (const path of distractorDir ? listPages(distractorDir) : []) ranked.push(readPage(path));
  for (let p = 0; p < ranked.length; p++) {
    const pg = ranked[p];
    pg.secs.forEach((s, si) => {
      const cs = chunks(s.lines.join(' '));
      const vs = embedAll(cs.map((c) => pg.title + '：' + c), 512, 'passage', pg.opening);
      vs.forEach((v, ci) => passages.push([p, si, ci, v]));
    });
  }
  let top5 = 0;
  let n = 0;
  for (let p = 0; p < sample.length; p++) {
    const pg = sample[p];
    for (let si = 1; si < Math.min(4, pg.secs.length); si++) {
      const cs = chunks(pg.secs[si].lines.join(' '));
      if (cs.length < 2) continue;
      const q = embedOne(cs[0].split(/(?<=[.。])\s*/)[0].slice(0, 80), 512, 'query');
      const best = new Float64Array(ranked.length).fill(-Infinity);
      for (const [pp, ss, ci, v] of passages) {
        if (pp === p && ss === si && ci === 0) continue; // the query's own passage
        const x = dot(q, v);
        if (x > best[pp]) best[pp] = x;
      }
      let better = 0;
      for (let j = 0; j < best.length; j++) if (j !== p && best[j] > best[p]) better++;
      n++;
      if (better < 5) top5++;
    }
  }
  console.log(`query finds its page among ${ranked.length} pages of ${passages.length} passages in the first five: ` +
    `${((100 * top5) / n).toFixed(1)}% of ${n}`);
}

// Files.
function fileVector(pg) {
  let sum = null;
  for (const s of pg.secs) {
    const cs = chunks(s.lines.join('\n'));
    for (const v of embedAll(cs.map((c) => pg.title + '：' + c), 512, 'passage', pg.opening)) {
      if (!sum) sum = v.slice();
      else for (let i = 0; i < v.length; i++) sum[i] += v[i];
    }
  }
  const n = Math.sqrt(dot(sum, sum)) || 1;
  return sum.map((x) => x / n);
}
const byFamily = new Map();
for (const pg of pages) {
  if (!byFamily.has(pg.family)) byFamily.set(pg.family, []);
  byFamily.get(pg.family).push(pg);
}
const families = [...byFamily.values()].filter((l) => l.length >= 3);
const famRelated = [];
const famUnrelated = [];
const fams = pick(families, 60);
const vecs = fams.map((l) => l.slice(0, 3).map(fileVector));
for (let i = 0; i < vecs.length; i++) {
  famRelated.push(dot(vecs[i][0], vecs[i][1]), dot(vecs[i][1], vecs[i][2]));
  for (let j = i + 1; j < vecs.length; j++) famUnrelated.push(dot(vecs[i][0], vecs[j][0]));
}
for (const floor of [0.58, 0.62, 0.66]) {
  stats(`file vs file, same family @${floor}`, famRelated.slice(), floor, true);
  stats(`file vs file, other family @${floor}`, famUnrelated.slice(), floor, false);
}
