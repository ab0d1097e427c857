// Builds the word-context table of the embedding model: for each English stem
// and Chinese word, the words it is used beside in running text, weighted by
// positive pointwise mutual information (PPMI). Two texts that use different
// words for one thing (drive and disk, 坏 and 损坏的区域) still share those
// words' contexts, which is what lets a question meet the passage that
// answers it in other words.
//
// Learned from text this Debian system ships: the English manual pages and
// the Chinese manual pages in traditional characters (zh_TW, converted to
// simplified characters with ICU's uconv); for English words also the info
// manuals (/usr/share/info) and the one-line package descriptions of apt's
// package lists (/var/lib/apt/lists/*_Packages.lz4, read with lz4cat), which
// say what a program is for in everyday words ("retrieves files from the
// web") where manual pages use their own terms. The pages the reference corpus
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
const INFO = '/usr/share/info';
const APT_LISTS = '/var/lib/apt/lists';
// How much a pair seen in the plainer text counts against one seen in a manual
// page: the manual pages are many times larger and would drown the everyday
// wording otherwise.
const INFO_WEIGHT = 8;
const DESCRIPTION_WEIGHT = 24;
const seenPackages = new Set();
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

// An info manual as paragraphs of prose: node headers, menus and index
// entries dropped.
function stripInfo(text) {
  return text
    .split('\x1f')
    .map((node) =>
      node
        .split('\n')
        .filter((l) => !/^(File: |Tag Table:|End Tag Table|\* |\s*\* Menu:|Node: )/.test(l) && !/^[=*-]{3,}$/.test(l.trim()))
        .join('\n'))
    .join('\n\n');
}

function packageLists() {
  try {
    return readdirSync(APT_LISTS).filter((n) => n.endsWith('_Packages.lz4')).sort().map((n) => join(APT_LISTS, n));
  } catch {
    return [];
  }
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

// Each paragraph with the weight its pairs count with.
const paras = [];
const weights = [];
const sources = [];
const addParas = (list, weight, source) => {
  for (const toks of list) {
    paras.push(toks);
    weights.push(weight);
    sources.push(source);
  }
};
for (const p of en) {
  // Thousands of generated cloud-command pages repeat one another's wording;
  // left in, they would teach their own boilerplate.
  if (copied.has(p) || /\/gcloud[_.]/.test(p)) continue;
  try {
    addParas(paragraphs(stripRoff(gunzipSync(readFileSync(p)).toString('utf8'))), 1, 'man');
  } catch {
    // an unreadable page is left out
  }
}
for (const p of zh) {
  try {
    const raw = stripRoff(gunzipSync(readFileSync(p)).toString('utf8'));
    const simp = execFileSync('uconv', ['-x', 'Hant-Hans'], { input: raw, maxBuffer: 1 << 28 }).toString('utf8');
    addParas(paragraphs(simp), 1, 'man');
  } catch {
    // an unreadable page is left out
  }
}
const manParas = paras.length;
// The info manuals: the same programs told in longer, plainer prose.
for (const p of readdirSync(INFO).filter((n) => /\.info(-[0-9]+)?\.gz$/.test(n)).sort()) {
  try {
    addParas(paragraphs(stripInfo(gunzipSync(readFileSync(join(INFO, p))).toString('utf8'))), INFO_WEIGHT, 'en');
  } catch {
    // an unreadable manual is left out
  }
}
const infoParas = paras.length - manParas;
// The package descriptions: one line each, what a program is for in everyday
// words ("retrieves files from the web"), beside the package's name.
for (const p of packageLists()) {
  let text;
  try {
    text = execFileSync('lz4cat', [p], { maxBuffer: 1 << 30 }).toString('utf8');
  } catch {
    continue;
  }
  const lines = [];
  let name = '';
  for (const line of text.split('\n')) {
    if (line.startsWith('Package: ')) name = line.slice(9).trim();
    else if (line.startsWith('Description: ') && name) {
      if (!seenPackages.has(name)) lines.push(name.replace(/[-.+0-9]+/g, ' ') + ' ' + line.slice(13));
      seenPackages.add(name);
    }
  }
  addParas(paragraphs(lines.join('\n\n')), DESCRIPTION_WEIGHT, 'en');
}
const descParas = paras.length - manParas - infoParas;
process.stderr.write(`${manParas} manual, ${infoParas} info, ${descParas} description paragraphs\n`);

// The table's rows for the words `keep` accepts, learned from the paragraphs
// of the sources `learnsFrom` names: key -> "ctx:weight ...".
function table(learnsFrom, keep) {
  const use = paras.map((_, k) => learnsFrom.includes(sources[k]));
  const count = new Map();
  for (let k = 0; k < paras.length; k++) if (use[k]) for (const t of paras[k]) count.set(t, (count.get(t) || 0) + weights[k]);
  const vocab = [...count.keys()].filter((k) => count.get(k) >= MIN_COUNT).sort();
  const id = new Map(vocab.map((k, i) => [k, i]));
  const V = vocab.length;

  // Pair counts in one map per word (symmetric window).
  const rows = Array.from({ length: V }, () => new Map());
  const freq = new Float64Array(V);
  for (let k = 0; k < paras.length; k++) {
    if (!use[k]) continue;
    const ids = paras[k].map((t) => id.get(t)).filter((x) => x !== undefined);
    const weight = weights[k];
    for (let i = 0; i < ids.length; i++) {
      const a = ids[i];
      for (let j = i + 1; j <= i + WINDOW && j < ids.length; j++) {
        const b = ids[j];
        if (a === b) continue;
        rows[a].set(b, (rows[a].get(b) || 0) + weight);
        rows[b].set(a, (rows[b].get(a) || 0) + weight);
      }
    }
  }
  let ctxTotal = 0;
  const ctxMass = new Float64Array(V);
  for (let a = 0; a < V; a++) {
    for (const c of rows[a].values()) freq[a] += c;
    ctxMass[a] = Math.pow(freq[a], ALPHA);
    ctxTotal += ctxMass[a];
  }

  const out = new Map();
  for (let a = 0; a < V; a++) {
    if (!keep(vocab[a])) continue;
    const scored = [];
    for (const [b, c] of rows[a]) {
      if (c < MIN_PAIR) continue;
      const pmi = Math.log((c * ctxTotal) / (freq[a] * ctxMass[b]));
      if (pmi > 0) scored.push([b, pmi]);
    }
    if (!scored.length) continue;
    // Kept by local mutual information (count × PMI), which favours the
    // contexts a word is used with often over rare words it met once or twice.
    scored.sort((x, y) => rows[a].get(y[0]) * y[1] - rows[a].get(x[0]) * x[1] || x[0] - y[0]);
    const kept = scored.slice(0, KEEP);
    const norm = Math.sqrt(kept.reduce((s, [, w]) => s + w * w, 0));
    out.set(vocab[a], kept.map(([b, w]) => `${vocab[b]}:${(w / norm).toFixed(2)}`).join(' '));
  }
  return out;
}

// Chinese words learn from the manual pages alone: the plainer text is all
// English and would only shift their weights (the context mass PMI divides
// by). English stems learn from all of it.
const rows = new Map([...table(['man'], (k) => k[0] === 'z'), ...table(['man', 'en'], (k) => k[0] === 'e')]);
process.stderr.write(`${rows.size} words\n`);
const out = [`# word<TAB>contexts (PPMI, unit rows) over ${manParas} paragraphs of manual pages, ` +
  `${infoParas} of info manuals and ${descParas} package descriptions`];
for (const k of [...rows.keys()].sort()) out.push(k + '\t' + rows.get(k));
process.stdout.write(out.join('\n') + '\n');
