// Builds the word-context table of the embedding model: for each English stem
// and Chinese word, the words it is used beside in running text, weighted by
// positive pointwise mutual information (PPMI). Two texts that use different
// words for one thing (drive and disk, 坏 and 损坏的区域) still share those
// words' contexts, which is what lets a question meet the passage that
// answers it in other words.
//
// Learned from text this Debian system ships: the English manual pages and
// the Chinese manual pages in traditional characters (zh_TW, converted to
// simplified characters with ICU's uconv). The pages the reference corpus
// copies (the simplified-Chinese manual pages and the first 600 of English
// sections 1, 5 and 8 in path order) are left out, so the benchmark never
// measures on text the table came from.
//
//   node tools/make_context.mjs > qv_engine/context.tsv
//
// Output lines: "key<TAB>ctx:weight ctx:weight ..." with keys as the model
// names its features ("e" + English stem, "z" + Chinese word); a row's
// weights are scaled to unit length.
import { readdirSync, readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { gunzipSync } from 'node:zlib';
import { join } from 'node:path';
import { loadLexicon, runs, segmentChinese, stemEnglish, STOP_WORDS } from '../qv_engine/embed.mjs';

const MAN = '/usr/share/man';
// Words on either side that count as a word's context.
const WINDOW = 4;
// A word needs this many uses before its contexts say anything.
const MIN_COUNT = 12;
// A pair seen fewer times is noise.
const MIN_PAIR = 3;
// Contexts kept per word: enough to link synonyms, few enough to keep the
// table small and the vectors sharp.
const KEEP = 24;
// Context distribution smoothing (Levy, Goldberg and Dagan): rare contexts
// otherwise get inflated PPMI.
const ALPHA = 0.75;

function pagesIn(dir) {
  try {
    return readdirSync(dir).filter((n) => n.endsWith('.gz')).map((n) => join(dir, n));
  } catch {
    return [];
  }
}

function stripRoff(text) {
  return text
    .replace(/^\.\\".*$/gm, '')
    .replace(/^\.(PP|LP|P|SH|SS|TP|IP|HP|sp|br)\b.*$/gm, '\n\n')
    .replace(/^\.[A-Za-z]{1,3} */gm, '')
    .replace(/\\f[BIRP]/g, '')
    .replace(/\\-/g, '-')
    .replace(/\\&/g, '');
}

const lex = loadLexicon();
// Token streams, one per paragraph, as feature keys.
function paragraphs(text) {
  const out = [];
  for (const para of text.split(/\n\s*\n/)) {
    const toks = [];
    for (const r of runs(para)) {
      if (!r.han) {
        if (/^[0-9]/.test(r.text) || r.text.length < 2 || STOP_WORDS.has(r.text)) continue;
        const s = stemEnglish(r.text);
        if (STOP_WORDS.has(s) || !lex.enIdf.has(s)) continue;
        toks.push('e' + s);
      } else {
        for (let w of segmentChinese(r.text, lex)) {
          if (w.length < 2 || STOP_WORDS.has(w) || !lex.zhFreq.has(w)) continue;
          // The Taiwan pages' wordings learn as the mainland words the model folds them to.
          w = lex.fold.get(w) ?? w;
          toks.push('z' + w);
        }
      }
    }
    if (toks.length > 1) out.push(toks);
  }
  return out;
}

const en = [];
for (const s of ['1', '2', '3', '4', '5', '6', '7', '8']) en.push(...pagesIn(join(MAN, 'man' + s)));
en.sort();
const copied = new Set(en.filter((p) => /\/man[158]\//.test(p)).sort().slice(0, 600));
const zh = [];
for (const s of ['1', '2', '3', '4', '5', '6', '7', '8']) zh.push(...pagesIn(join(MAN, 'zh_TW', 'man' + s)));
zh.sort();

const paras = [];
for (const p of en) {
  // Thousands of generated cloud-command pages repeat one another's wording;
  // left in, they would teach their own boilerplate.
  if (copied.has(p) || /\/gcloud[_.]/.test(p)) continue;
  try {
    paras.push(...paragraphs(stripRoff(gunzipSync(readFileSync(p)).toString('utf8'))));
  } catch {
    // an unreadable page is left out
  }
}
for (const p of zh) {
  try {
    const raw = stripRoff(gunzipSync(readFileSync(p)).toString('utf8'));
    const simp = execFileSync('uconv', ['-x', 'Hant-Hans'], { input: raw, maxBuffer: 1 << 28 }).toString('utf8');
    paras.push(...paragraphs(simp));
  } catch {
    // an unreadable page is left out
  }
}
process.stderr.write(`${paras.length} paragraphs\n`);

const count = new Map();
for (const toks of paras) for (const t of toks) count.set(t, (count.get(t) || 0) + 1);
const vocab = [...count.keys()].filter((k) => count.get(k) >= MIN_COUNT).sort();
const id = new Map(vocab.map((k, i) => [k, i]));
const V = vocab.length;
process.stderr.write(`${V} words\n`);

// Pair counts in one map per word (symmetric window).
const rows = Array.from({ length: V }, () => new Map());
const freq = new Float64Array(V);
for (const toks of paras) {
  const ids = toks.map((t) => id.get(t)).filter((x) => x !== undefined);
  for (let i = 0; i < ids.length; i++) {
    const a = ids[i];
    for (let j = i + 1; j <= i + WINDOW && j < ids.length; j++) {
      const b = ids[j];
      if (a === b) continue;
      rows[a].set(b, (rows[a].get(b) || 0) + 1);
      rows[b].set(a, (rows[b].get(a) || 0) + 1);
    }
  }
}
let total = 0;
let ctxTotal = 0;
const ctxMass = new Float64Array(V);
for (let a = 0; a < V; a++) {
  for (const n of rows[a].values()) freq[a] += n;
  total += freq[a];
  ctxMass[a] = Math.pow(freq[a], ALPHA);
  ctxTotal += ctxMass[a];
}

const out = [`# word<TAB>contexts (PPMI, unit rows) over ${paras.length} paragraphs of manual pages`];
for (let a = 0; a < V; a++) {
  const scored = [];
  for (const [b, n] of rows[a]) {
    if (n < MIN_PAIR) continue;
    const pmi = Math.log((n / total) / ((freq[a] / total) * (ctxMass[b] / ctxTotal)));
    if (pmi > 0) scored.push([b, pmi]);
  }
  if (!scored.length) continue;
  // Kept by local mutual information (count × PMI), which favours the
  // contexts a word is used with often over rare words it met once or twice.
  scored.sort((x, y) => rows[a].get(y[0]) * y[1] - rows[a].get(x[0]) * x[1] || x[0] - y[0]);
  const kept = scored.slice(0, KEEP);
  const norm = Math.sqrt(kept.reduce((s, [, w]) => s + w * w, 0));
  out.push(vocab[a] + '\t' + kept.map(([b, w]) => `${vocab[b]}:${(w / norm).toFixed(2)}`).join(' '));
}
process.stdout.write(out.join('\n') + '\n');
