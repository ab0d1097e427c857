// Text vectors for search by meaning.
//
// No sentence-embedding model can be had by this program, so a vector is a
// weighted bag of words, hashed into DIM numbers:
// - Chinese runs are cut into words with the jieba dictionary (highest
//   probability route); each word counts, and so does each of its
//   characters, so that 硬盘 and 磁盘 or 损坏 and 坏 still meet. Runs of
//   characters the dictionary does not join into words add their character
//   pairs instead. A word in its Taiwan wording counts as the mainland word
//   it names (档案 as 文件, 硬碟 as 硬盘: the lexicon's fold table).
// - Latin words are lower-cased and folded to a stem (blocks, blocked,
//   blocking -> block); their letter triples count too, more lightly.
// - Every feature weighs (1 + ln tf) × its inverse document frequency from
//   the lexicon built with the package, so common words count for little;
//   a few question words count for nothing.
// - A word also lends its weight to the words it is used beside in running
//   text (its contexts, learned by a developer tool from manual pages, and
//   for English words also from info manuals and package descriptions, and
//   shipped as a table), so texts
//   that name one thing in different words (drive and disk, mount and
//   filesystem) share part of their vectors.
// - A passage also carries what its document is about (a manual page's NAME
//   line, else the document's first lines, taken from the beginning of the
//   document the library sends with its passages): a passage of 120
//   characters rarely says what its page is for, and a long book otherwise
//   gets thousands of chances to beat the right page by one shared word.
//
// The bag part is L2-normalised. Its cosine runs from about 0 for unrelated
// texts to 0.2–0.5 for a question and the passage that answers it, which is not
// the scale search by meaning reads scores on (a floor of 0.5 for related
// text). Every vector therefore also carries a fixed component in the first
// CONST_DIMS positions: a passage a small one (PASSAGE_CONST), a query a large
// one (QUERY_CONST), so a query's score against a passage is
//   QUERY_BAG × PASSAGE_BAG × cosine + QUERY_CONST × PASSAGE_CONST,
// an affine map of the cosine calibrated on text pairs made for it. Between
// passages (and the sums of a file's passages that "Sort for me" clusters)
// the small fixed part lifts every similarity a little, which is what puts
// files of one subject over the clustering thresholds.
//
// The model name travels with every stored vector, so vectors of another
// model are never mixed with these.
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

export const MODEL_NAME = 'qv-lexplain-256';
export const DIM = 256;

// Calibration of the fixed component: see the comment above and the
// calibration tool (tools/calibrate.mjs) that chose these values.
const CONST_DIMS = 16;
export const PASSAGE_CONST = 0.38;
export const QUERY_CONST = 0.9487;
export const QUERY_BAG = 0.7595;
const PASSAGE_BAG = Math.sqrt(1 - PASSAGE_CONST * PASSAGE_CONST);

// Letter triples of a Latin word (with its ends marked) count this much of
// the word, so that word forms the stem folding misses still meet
// (compiler, recompiling; printable, printed).
const GRAM_SHARE = 0.4;
// A word the lexicon does not know (a misspelling, a name) has no contexts and
// meets other forms only through its letters: its triples count fully.
const UNKNOWN_GRAM_SHARE = 1;
const GRAM_N = 3;
// A character of a multi-character Chinese word counts as much as a word of
// its own: Chinese carries much of its meaning in single characters.
const CHAR_SHARE = 1;
// How much of a word's weight goes to the words it is used beside (the
// context table, made by tools/make_context.mjs): as much
// again as the word itself, which raised the related file pairs over the
// clustering thresholds most without lifting unrelated ones (tools/calibrate.mjs).
export const CONTEXT_SHARE = 1;
// How much of a passage's bag its document's subject adds (both unit length
// before they are summed): enough that a question about what a page is for
// meets every passage of the page, little enough that the passage's own words
// still decide which of its passages answers. Between 0.5 and 1 pages ranked
// alike on manual-page queries (tools/calibrate.mjs); the smaller keeps
// passages of one document further apart.
export const SUBJECT_SHARE = 0.5;
// How much of a document's opening is searched for its subject, and how long
// a subject is kept.
export const OPENING_CHARS = 8000;
const SUBJECT_CHARS = 160;
// A manual page's NAME heading, as the converters write it in either language
// ("NAME", "\"NAME\"", "NAME(名称)", "\"NAME 名字\"").
const NAME_HEADING = /^"?(name|名称|名字|名稱)(\s*[(（]?\s*(名称|名字|名稱)\s*[)）]?)?"?$/i;
// A token of the limit is taken as about four characters of text; a longer
// text is cut so one batch can never grow without bound.
const CHARS_PER_TOKEN = 4;
// Weights of words the lexicon does not know: rare, so informative; digits
// and one-letter words say little.
const UNKNOWN_EN_IDF = 9;
const UNKNOWN_ZH_IDF = 9;
const NUMBER_IDF = 2;
// Words of a question that say what is asked, never what it is about.
export const STOP_WORDS = new Set([
  // English
  'a', 'an', 'the', 'to', 'of', 'for', 'in', 'on', 'at', 'by', 'with', 'from', 'into', 'and', 'or', 'is', 'are',
  'be', 'it', 'its', 'this', 'that', 'these', 'those', 'how', 'what', 'which', 'who', 'whom', 'why', 'when',
  'where', 'do', 'doe', 'can', 'could', 'should', 'would', 'will', 'shall', 'may', 'might', 'must', 'i', 'me',
  'my', 'we', 'our', 'you', 'your', 'there', 'here', 'some', 'any', 'want', 'need', 'way', 'about', 'than',
  // Chinese
  '的', '了', '吗', '呢', '吧', '啊', '是', '在', '和', '与', '或', '及', '怎样', '怎么', '怎么样', '如何', '什么',
  '哪个', '哪些', '哪里', '为什么', '为何', '可以', '能', '能够', '我', '我们', '你', '把', '要', '想', '用',
  '一个', '有', '有没有', '这个', '那个', '些', '一下', '里', '中', '上', '时候', '办法', '方法',
]);

let lexicon = null;

function lexiconPath() {
  const here = dirname(fileURLToPath(import.meta.url));
  return join(here, '..', 'lexicon', 'lexicon.tsv.gz');
}

// The lexicon: Chinese words with their frequencies (for the segmentation)
// and weights, English stems with their weights. Loaded on first use so the
// ready line never waits for it.
export function loadLexicon(path = lexiconPath()) {
  if (lexicon) return lexicon;
  let text;
  try {
    text = gunzipSync(readFileSync(path)).toString('utf8');
  } catch (e) {
    throw Object.assign(new Error('the embedding lexicon could not be read: ' + e.message), { code: 'E_ENGINE' });
  }
  const zhFreq = new Map();
  const zhIdf = new Map();
  const enIdf = new Map();
  const context = new Map();
  const fold = new Map();
  let total = 1;
  let section = '';
  let start = 0;
  while (start < text.length) {
    let end = text.indexOf('\n', start);
    if (end < 0) end = text.length;
    const line = text.slice(start, end);
    start = end + 1;
    if (!line) continue;
    if (line.startsWith('zh ')) {
      section = 'zh';
      total = Number(line.split(' ')[1]) || 1;
      continue;
    }
    if (line.startsWith('en ')) {
      section = 'en';
      continue;
    }
    if (line.startsWith('ctx ')) {
      section = 'ctx';
      continue;
    }
    if (line.startsWith('fold ')) {
      section = 'fold';
      continue;
    }
    const t1 = line.indexOf('\t');
    if (t1 < 0) continue;
    if (section === 'zh') {
      const t2 = line.indexOf('\t', t1 + 1);
      const word = line.slice(0, t1);
      zhFreq.set(word, Number(line.slice(t1 + 1, t2)));
      zhIdf.set(word, Number(line.slice(t2 + 1)));
    } else if (section === 'en') {
      enIdf.set(line.slice(0, t1), Number(line.slice(t1 + 1)));
    } else if (section === 'ctx') {
      // Kept as text and read when the word first appears: most of the
      // table is never needed by one library.
      context.set(line.slice(0, t1), line.slice(t1 + 1));
    } else if (section === 'fold') {
      fold.set(line.slice(0, t1), line.slice(t1 + 1));
    }
  }
  // The longest word beginning with each character bounds the lattice's look-ahead.
  const longest = new Map();
  for (const w of zhFreq.keys()) {
    const c = w[0];
    if ((longest.get(c) || 0) < w.length) longest.set(c, w.length);
  }
  lexicon = { zhFreq, zhIdf, enIdf, context, fold, logTotal: Math.log(total), longest, spread: new Map() };
  return lexicon;
}

function isHan(c) {
  return (c >= 0x4e00 && c <= 0x9fff) || (c >= 0x3400 && c <= 0x4dbf) || (c >= 0xf900 && c <= 0xfaff) ||
    (c >= 0x20000 && c <= 0x2ebef);
}

function isLatin(c) {
  return (c >= 48 && c <= 57) || (c >= 97 && c <= 122) || (c >= 0xdf && c <= 0x24f && c !== 0xf7);
}

// The highest-probability route through the words of a Chinese run (jieba's
// route without its guessing of unknown words): the words in order.
export function segmentChinese(run, lex = loadLexicon()) {
  const n = run.length;
  const best = new Float64Array(n + 1);
  const next = new Int32Array(n + 1);
  best[n] = 0;
  for (let i = n - 1; i >= 0; i--) {
    // A single character is always a candidate, known or not.
    const f1 = lex.zhFreq.get(run[i]) || 1;
    best[i] = Math.log(f1) - lex.logTotal + best[i + 1];
    next[i] = i + 1;
    const reach = Math.min(n, i + (lex.longest.get(run[i]) || 1));
    for (let j = i + 1; j < reach; j++) {
      const f = lex.zhFreq.get(run.slice(i, j + 1));
      if (f) {
        const s = Math.log(f) - lex.logTotal + best[j + 1];
        if (s > best[i]) {
          best[i] = s;
          next[i] = j + 1;
        }
      }
    }
  }
  const words = [];
  for (let i = 0; i < n; i = next[i]) words.push(run.slice(i, next[i]));
  return words;
}

// Folds an English word form to its stem: plural, past, -ing, -ly, -ation and
// -sion endings off, a final e off, a doubled final consonant single.
export function stemEnglish(w) {
  if (w.length <= 3) return w;
  if (w.endsWith('ies') && w.length > 4) w = w.slice(0, -3) + 'y';
  else if (w.endsWith('sses')) w = w.slice(0, -2);
  else if (w.endsWith('s') && !w.endsWith('ss') && !w.endsWith('us') && !w.endsWith('is')) w = w.slice(0, -1);
  let cut = false;
  if (w.endsWith('ing') && w.length > 5) {
    w = w.slice(0, -3);
    cut = true;
  } else if (w.endsWith('ed') && w.length > 4) {
    w = w.slice(0, -2);
    cut = true;
  } else if (w.endsWith('ly') && w.length > 5) {
    w = w.slice(0, -2);
  } else if (w.endsWith('ation') && w.length > 7) {
    w = w.slice(0, -5);
  } else if (w.endsWith('sion') && w.length > 6) {
    w = w.slice(0, -3);
  }
  if (cut && w.length > 3 && w[w.length - 1] === w[w.length - 2] && !'lsz'.includes(w[w.length - 1])) w = w.slice(0, -1);
  if (w.endsWith('e') && w.length > 3) w = w.slice(0, -1);
  if (w.endsWith('y') && w.length > 3) w = w.slice(0, -1) + 'i';
  return w;
}

// The text as lower-cased runs: {han: true, text} for Chinese, {han: false,
// text} for a Latin word or number.
export function runs(text) {
  const out = [];
  let cur = '';
  let curHan = false;
  const flush = () => {
    if (cur) out.push({ han: curHan, text: cur });
    cur = '';
  };
  for (const ch of text.normalize('NFKC').toLowerCase()) {
    const c = ch.codePointAt(0);
    const han = isHan(c);
    const latin = !han && isLatin(c);
    if (!han && !latin) {
      flush();
      continue;
    }
    if (cur && han !== curHan) flush();
    curHan = han;
    cur += ch;
  }
  flush();
  return out;
}

// Feature key -> weight before the term-frequency damping: a map from key to
// [count, idf]. Chinese words, their characters and pairs of unknown
// characters share one key space ("z" + text); English stems another.
export function features(text, lex = loadLexicon()) {
  const feats = new Map();
  const add = (key, idf, share) => {
    const f = feats.get(key);
    if (f) f[0] += share;
    else feats.set(key, [share, idf]);
  };
  const zhWeight = (w) => lex.zhIdf.get(w) ?? UNKNOWN_ZH_IDF;
  for (const r of runs(text)) {
    if (!r.han) {
      if (STOP_WORDS.has(r.text)) continue;
      if (/^[0-9]+$/.test(r.text)) {
        add('e' + r.text, NUMBER_IDF, 1);
        continue;
      }
      const stem = stemEnglish(r.text);
      if (STOP_WORDS.has(stem)) continue;
      const known = lex.enIdf.get(stem);
      const idf = known ?? (stem.length === 1 ? NUMBER_IDF : UNKNOWN_EN_IDF);
      add('e' + stem, idf, 1);
      if (r.text.length > 3) {
        const w = '^' + r.text + '$';
        const share = known === undefined ? UNKNOWN_GRAM_SHARE : GRAM_SHARE;
        for (let i = 0; i + GRAM_N <= w.length; i++) add('g' + w.slice(i, i + GRAM_N), idf, share);
      }
      continue;
    }
    const words = segmentChinese(r.text, lex);
    let loose = '';
    const flushLoose = () => {
      // Characters the dictionary joins into no word: their pairs stand in
      // for the words it lacks; a lone one counts as itself.
      const cps = Array.from(loose);
      if (cps.length === 1) add('z' + loose, zhWeight(loose), 1);
      for (let i = 0; i + 1 < cps.length; i++) add('z' + cps[i] + cps[i + 1], UNKNOWN_ZH_IDF, 1);
      loose = '';
    };
    for (let w of words) {
      if (w.length === 1 && !lex.zhFreq.has(w)) {
        loose += w;
        continue;
      }
      if (loose) flushLoose();
      // A Taiwan wording counts as the mainland word it names (档案 as 文件,
      // 硬碟 as 硬盘), characters and all.
      w = lex.fold.get(w) ?? w;
      if (STOP_WORDS.has(w)) continue;
      add('z' + w, zhWeight(w), 1);
      if (w.length > 1) {
        for (const c of w) if (!STOP_WORDS.has(c)) add('z' + c, zhWeight(c), CHAR_SHARE);
      }
    }
    if (loose) flushLoose();
  }
  return feats;
}

// FNV-1a over the key's UTF-16 units with a final avalanche, so that the
// position (low bits) and the sign (top bit) are independent enough.
function hashKey(key) {
  let h = 0x811c9dc5;
  for (let i = 0; i < key.length; i++) h = Math.imul(h ^ key.charCodeAt(i), 0x01000193);
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b);
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35);
  h ^= h >>> 16;
  return h >>> 0;
}

const BAG_DIMS = DIM - CONST_DIMS;

// A word's contexts (see the lexicon's context table) as hashed positions and
// signed weights, made once per word: a word adds CONTEXT_SHARE of its weight
// spread over the words it is used beside, so texts that say one thing in
// different words share part of their vectors.
function contextSpread(key, lex) {
  let s = lex.spread.get(key);
  if (s !== undefined) return s;
  s = null;
  const row = lex.context.get(key);
  if (row) {
    const parts = row.split(' ');
    const pos = new Int32Array(parts.length);
    const val = new Float64Array(parts.length);
    for (let i = 0; i < parts.length; i++) {
      const c = parts[i].lastIndexOf(':');
      const h = hashKey(parts[i].slice(0, c));
      pos[i] = h % BAG_DIMS;
      val[i] = (h & 0x80000000 ? -1 : 1) * Number(parts[i].slice(c + 1));
    }
    s = { pos, val };
  }
  lex.spread.set(key, s);
  return s;
}

// The unit bag-of-words part of a text's vector (BAG_DIMS numbers), or null
// when the text has no feature at all.
export function bagVector(text, lex = loadLexicon()) {
  const v = new Float64Array(BAG_DIMS);
  let any = false;
  for (const [key, [tf, idf]] of features(text, lex)) {
    const w = (tf >= 1 ? 1 + Math.log(tf) : tf) * idf;
    if (!(w > 0)) continue;
    const h = hashKey(key);
    v[h % BAG_DIMS] += (h & 0x80000000) ? -w : w;
    any = true;
    const spread = contextSpread(key, lex);
    if (spread) {
      const cw = w * CONTEXT_SHARE;
      for (let i = 0; i < spread.pos.length; i++) v[spread.pos[i]] += cw * spread.val[i];
    }
  }
  return any && normalise(v) ? v : null;
}

function normalise(v) {
  let norm = 0;
  for (let i = 0; i < v.length; i++) norm += v[i] * v[i];
  norm = Math.sqrt(norm);
  if (!(norm > 0)) return false;
  for (let i = 0; i < v.length; i++) v[i] /= norm;
  return true;
}

// What a document is about, from its opening text: a manual page says it on
// the line under its NAME heading ("du - estimate file space usage"); any
// other document in its first lines (a title, a first heading).
export function documentSubject(opening) {
  if (typeof opening !== 'string' || !opening) return '';
  const head = opening.length > OPENING_CHARS ? opening.slice(0, OPENING_CHARS) : opening;
  const lines = head.split('\n').map((l) => l.trim()).filter((l) => l && /[\p{L}\p{N}]/u.test(l));
  const name = lines.findIndex((l) => NAME_HEADING.test(l));
  if (name >= 0 && name + 1 < lines.length) return lines[name + 1].slice(0, SUBJECT_CHARS);
  let out = '';
  for (const l of lines) {
    if (out.length >= SUBJECT_CHARS) break;
    out += (out ? ' ' : '') + l;
  }
  return out.slice(0, SUBJECT_CHARS);
}

// One vector of DIM numbers for one text; `kind` "query" gives the query
// form, anything else the passage form. A passage's bag carries SUBJECT_SHARE
// of its document's subject bag (`subject`, from documentSubject), so every
// passage of a page meets a question about what the page is for. A text
// without any word gives zeros.
export function embedOne(text, maxTokens, kind = 'passage', subject = null) {
  const limit = Math.max(1, maxTokens | 0) * CHARS_PER_TOKEN;
  let t = typeof text === 'string' ? text : '';
  if (t.length > limit) t = t.slice(0, limit);
  const out = new Array(DIM).fill(0);
  const bag = bagVector(t);
  if (!bag) return out;
  const query = kind === 'query';
  if (!query && subject) {
    for (let i = 0; i < BAG_DIMS; i++) bag[i] += SUBJECT_SHARE * subject[i];
    if (!normalise(bag)) return out;
  }
  const c = (query ? QUERY_CONST : PASSAGE_CONST) / Math.sqrt(CONST_DIMS);
  const b = query ? QUERY_BAG : PASSAGE_BAG;
  for (let i = 0; i < CONST_DIMS; i++) out[i] = Math.round(c * 1e6) / 1e6;
  for (let i = 0; i < BAG_DIMS; i++) out[CONST_DIMS + i] = Math.round(b * bag[i] * 1e6) / 1e6;
  return out;
}

// Vectors for the texts in order. `opening` is the beginning of the document
// the passages come from (the library sends it with a document's passages);
// queries and texts without one carry no subject.
export function embedAll(texts, maxTokens, kind = 'passage', opening = '') {
  const subjectText = kind === 'query' ? '' : documentSubject(opening);
  const subject = subjectText ? bagVector(subjectText) : null;
  return texts.map((t) => embedOne(t, maxTokens, kind, subject));
}
