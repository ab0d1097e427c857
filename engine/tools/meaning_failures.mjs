// Where search by meaning goes wrong on a question set, without a program
// build: every passage of a library (dumped by tools/dump_chunks.py) is
// embedded with this package's model as the library embeds it (title, "：",
// passage, with the document's beginning), each question is scored against
// all of them and documents are ranked as search by meaning ranks them (a
// document's best passage, the short-passage penalty, the floor 0.5 and the
// window of 0.12 below the top).
//
// For every question it prints whether a right file is in the first five, and
// for a miss: the right file's rank and best score, its best passage, and the
// files ahead of it with their best passages and how many passages each has
// (long files win by chance matches of one passage). A summary by language
// ends the report.
//
//   node tools/meaning_failures.mjs --chunks FILE.jsonl --questions FILE.tsv
//        [--threads N] [--cache FILE.f32] [--quiet]
//
// --cache keeps the passage vectors in a file so that a change that only
// touches queries is measured in seconds (delete it after a passage change).
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { fileURLToPath } from 'node:url';
import { embedAll, embedOne, features, DIM, OPENING_CHARS } from '../qv_engine/embed.mjs';

// The library's title rule: the name before its last ".", without a leading
// run of digits, spaces, "-" and "_".
function title(name) {
  const dot = name.lastIndexOf('.');
  const base = dot < 0 ? name : name.slice(0, dot);
  return base.replace(/^[0-9 _-]+/, '').trim();
}

// A file this long has thousands of chances to match a question by a few
// words in one passage.
const LONG_FILE_PASSAGES = 1000;

// The word features (English stems, Chinese words and characters) a text
// shares with a question's.
function sharedWords(asked, text) {
  const out = [];
  for (const k of features(text).keys()) if ((k[0] === 'e' || k[0] === 'z') && asked.has(k)) out.push(k.slice(1));
  return out;
}

// The short-passage penalty of search by meaning.
function penalty(content) {
  if (!content) return 0.08;
  const n = content.replace(/\s/gu, '').length;
  return n <= 19 ? (20 - n) * 0.004 : 0;
}

if (!isMainThread) {
  // The library's requests: a document's passages in order, 16 to a request.
  const { lines, batches, openings } = workerData;
  const out = new Float32Array(lines.length * DIM);
  let at = 0;
  for (let b = 0; b < batches.length; b++) {
    const n = batches[b];
    const texts = [];
    for (let i = at; i < at + n; i++) {
      const [, name, content] = JSON.parse(lines[i]);
      const t = title(name);
      texts.push(t ? t + '：' + content : content);
    }
    const vs = embedAll(texts, 512, 'passage', openings[b]);
    for (let i = 0; i < n; i++) for (let k = 0; k < DIM; k++) out[(at + i) * DIM + k] = vs[i][k];
    at += n;
  }
  parentPort.postMessage(out, [out.buffer]);
}

// The beginning of a document as the library sends it with its passages: its
// texts in order, up to OPENING_CHARS characters.
function opening(lines, d) {
  let out = '';
  for (let i = d.from; i < d.to && out.length < OPENING_CHARS; i++) out += JSON.parse(lines[i])[2];
  return out.slice(0, OPENING_CHARS);
}

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i < 0 ? fallback : process.argv[i + 1];
}

const BATCH = 16;

async function embedPassages(lines, docs, threads) {
  const batches = [];
  const openings = [];
  for (const d of docs) {
    const o = opening(lines, d);
    for (let i = d.from; i < d.to; i += BATCH) {
      batches.push(Math.min(BATCH, d.to - i));
      openings.push(o);
    }
  }
  const per = Math.ceil(batches.length / threads);
  const jobs = [];
  let at = 0;
  for (let t = 0; t < threads; t++) {
    const mine = batches.slice(t * per, (t + 1) * per);
    const n = mine.reduce((a, b) => a + b, 0);
    jobs.push({ lines: lines.slice(at, at + n), batches: mine, openings: openings.slice(t * per, (t + 1) * per) });
    at += n;
  }
  const parts = await Promise.all(
    jobs.map((data) =>
      new Promise((resolve, reject) => {
        const w = new Worker(fileURLToPath(import.meta.url), { workerData: data });
        w.once('message', resolve);
        w.once('error', reject);
      })),
  );
  const all = new Float32Array(lines.length * DIM);
  at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  return all;
}

async function main() {
  const chunksFile = arg('--chunks');
  const questionsFile = arg('--questions');
  if (!chunksFile || !questionsFile) {
    console.error('usage: node tools/meaning_failures.mjs --chunks FILE.jsonl --questions FILE.tsv [--threads N] [--cache FILE]');
    process.exit(2);
  }
  const threads = Number(arg('--threads', 4));
  const cache = arg('--cache');
  const quiet = process.argv.includes('--quiet');
  const lines = readFileSync(chunksFile, 'utf8').split('\n').filter(Boolean);
  const docs = []; // {id, name, from, to}
  const pen = new Float32Array(lines.length);
  const content = new Array(lines.length);
  for (let i = 0; i < lines.length; i++) {
    const [id, name, text] = JSON.parse(lines[i]);
    if (!docs.length || docs[docs.length - 1].id !== id) docs.push({ id, name, from: i, to: i });
    docs[docs.length - 1].to = i + 1;
    pen[i] = penalty(text);
    content[i] = text;
  }
  let vecs;
  const t0 = Date.now();
  if (cache && existsSync(cache)) {
    const b = readFileSync(cache);
    vecs = new Float32Array(b.buffer, b.byteOffset, b.length / 4);
  } else {
    vecs = await embedPassages(lines, docs, threads);
    if (cache) writeFileSync(cache, Buffer.from(vecs.buffer));
  }
  console.error(`${lines.length} passages of ${docs.length} files ready in ${((Date.now() - t0) / 1000).toFixed(0)} s`);

  const questions = readFileSync(questionsFile, 'utf8').split('\n')
    .filter((l) => l && !l.startsWith('#'))
    .map((l) => {
      const [lang, text, names] = l.split('\t');
      return { lang, text, answers: new Set(names.split('|')) };
    });
  const scores = new Float32Array(lines.length);
  const tally = new Map();
  // Misses by what stands in the way (a miss may count under several).
  const causes = { 'right passage shares no word with the question': 0, 'a long file among the first five': 0,
    'right file below the floor or the window': 0, 'right file not in the library': 0 };
  const snippet = (i) => content[i].replace(/\s+/g, ' ').slice(0, 90);
  for (const q of questions) {
    const qv = embedOne(q.text, 512, 'query');
    for (let i = 0; i < lines.length; i++) {
      let s = 0;
      const o = i * DIM;
      for (let k = 0; k < DIM; k++) s += vecs[o + k] * qv[k];
      scores[i] = s - pen[i];
    }
    const best = docs.map((d) => {
      let top = d.from;
      for (let i = d.from + 1; i < d.to; i++) if (scores[i] > scores[top]) top = i;
      return { d, top, score: scores[top] };
    });
    best.sort((a, b) => b.score - a.score);
    const floor = Math.max(best[0].score - 0.12, 0.5);
    // Distinct names, as the benchmark counts files (copies share a name).
    const names = [];
    for (const b of best) {
      if (b.score < floor || names.length >= 5) break;
      if (!names.includes(b.d.name)) names.push(b.d.name);
    }
    const ok = names.some((n) => q.answers.has(n));
    // The same by rank alone, whatever the floor and the window keep: what the
    // model's ordering gives before the score scale is read.
    const ranked = [];
    for (const b of best) {
      if (ranked.length >= 5) break;
      if (!ranked.includes(b.d.name)) ranked.push(b.d.name);
    }
    const okRank = ranked.some((n) => q.answers.has(n));
    for (const key of [q.lang, 'all']) {
      const t = tally.get(key) || { hit: 0, rank: 0, n: 0 };
      t.n++;
      t.hit += ok;
      t.rank += okRank;
      tally.set(key, t);
    }
    console.log(`${ok ? 'M' : '-'} ${q.lang} ${q.text}`);
    if (ok) continue;
    const rank = best.findIndex((b) => q.answers.has(b.d.name));
    const asked = new Set([...features(q.text).keys()].filter((k) => k[0] === 'e' || k[0] === 'z'));
    const shared = (i) => sharedWords(asked, title(docs.find((d) => i >= d.from && i < d.to).name) + ' ' + content[i]);
    if (rank < 0) causes['right file not in the library']++;
    else {
      if (!shared(best[rank].top).length) causes['right passage shares no word with the question']++;
      if (best[rank].score < floor) causes['right file below the floor or the window']++;
    }
    if (best.slice(0, 5).some((b) => b.d.to - b.d.from >= LONG_FILE_PASSAGES)) causes['a long file among the first five']++;
    if (quiet) continue;
    console.log(`    asked: ${[...asked].map((k) => k.slice(1)).join(' ')}`);
    if (rank >= 0) {
      const r = best[rank];
      console.log(`    right: ${r.d.name} rank ${rank + 1}, score ${r.score.toFixed(3)} (floor ${floor.toFixed(3)}), ` +
        `${r.d.to - r.d.from} passages; shares [${shared(r.top).join(' ')}]: ${snippet(r.top)}`);
    } else {
      console.log(`    right: not in the library`);
    }
    for (const b of best.slice(0, 5)) {
      console.log(`    ${b.score.toFixed(3)} ${b.d.name} (${b.d.to - b.d.from}) [${shared(b.top).join(' ')}]: ${snippet(b.top)}`);
    }
  }
  console.log('\nmisses by cause');
  for (const [k, n] of Object.entries(causes)) console.log(`${String(n).padStart(4)}  ${k}`);
  console.log('\nright file in the first five (as searched; by rank alone)');
  for (const [k, t] of tally) {
    console.log(`${k.padEnd(4)} ${t.hit}/${t.n} ${((100 * t.hit) / t.n).toFixed(0)}%; ${((100 * t.rank) / t.n).toFixed(0)}%`);
  }
}

if (isMainThread) await main();
