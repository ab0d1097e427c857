// Text vectors for search by meaning.
//
// No sentence-embedding model is available to this program, so a vector is a
// hashed bag of features: character 1- to 3-grams of the normalised text and
// its Latin/digit word forms. Each feature adds a sublinear weight (1 + ln tf)
// at a hashed position with a hashed sign; the vector is then L2-normalised.
// Two texts are near when their wording is near, not their meaning. The model
// name below travels with every stored vector so these vectors are never mixed
// with those of a real model that may replace this module.

export const MODEL_NAME = 'qv-hashgram-1024';
export const DIM = 1024;

// A token of the limit is taken as about four characters of text; a longer
// text is cut so one batch can never grow without bound.
const CHARS_PER_TOKEN = 4;

// FNV-1a over code points, then a final avalanche so that the low bits (the
// position) and the top bit (the sign) are independent enough. Features are
// hashed straight from the code points, never built as strings: this is the
// hot loop of indexing.
function mix(h) {
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b);
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35);
  h ^= h >>> 16;
  return h >>> 0;
}

function fnv(h, c) {
  return Math.imul(h ^ c, 0x01000193);
}

const SEED_GRAM = [0, 0x9e3779b9, 0x7f4a7c15, 0x94d049bb];
const SEED_WORD = 0x2545f491;
const SPACE = 32;

function isWordChar(c) {
  return (c >= 48 && c <= 57) || (c >= 97 && c <= 122) || (c >= 0xc0 && c <= 0x24f && c !== 0xd7 && c !== 0xf7);
}

// Feature hash -> term frequency.
function features(text) {
  const counts = new Map();
  const add = (h) => {
    const k = mix(h);
    counts.set(k, (counts.get(k) || 0) + 1);
  };
  const cps = [];
  let lastSpace = true;
  for (const ch of text.normalize('NFKC').toLowerCase()) {
    const c = ch.codePointAt(0);
    const space = c === SPACE || c === 9 || c === 10 || c === 13 || c === 0x3000 || c === 0xa0;
    if (space) {
      if (!lastSpace) cps.push(SPACE);
      lastSpace = true;
    } else {
      cps.push(c);
      lastSpace = false;
    }
  }
  if (cps.length && cps[cps.length - 1] === SPACE) cps.pop();
  const n = cps.length;
  for (let i = 0; i < n; i++) {
    if (cps[i] !== SPACE) add(fnv(0x811c9dc5 ^ SEED_GRAM[1], cps[i]));
    if (i + 1 < n) add(fnv(fnv(0x811c9dc5 ^ SEED_GRAM[2], cps[i]), cps[i + 1]));
    if (i + 2 < n) add(fnv(fnv(fnv(0x811c9dc5 ^ SEED_GRAM[3], cps[i]), cps[i + 1]), cps[i + 2]));
  }
  // Word forms: runs of Latin letters and digits.
  let h = 0;
  let len = 0;
  for (let i = 0; i <= n; i++) {
    const c = i < n ? cps[i] : SPACE;
    if (isWordChar(c)) {
      h = len ? fnv(h, c) : fnv(0x811c9dc5 ^ SEED_WORD, c);
      len++;
    } else if (len) {
      add(h);
      len = 0;
    }
  }
  return counts;
}

// One vector of DIM numbers for one text.
export function embedOne(text, maxTokens) {
  const limit = Math.max(1, maxTokens | 0) * CHARS_PER_TOKEN;
  let t = typeof text === 'string' ? text : '';
  if (t.length > limit) t = t.slice(0, limit);
  const v = new Float64Array(DIM);
  for (const [h, tf] of features(t)) {
    const w = 1 + Math.log(tf);
    v[h % DIM] += (h & 0x80000000) ? -w : w;
  }
  let norm = 0;
  for (let i = 0; i < DIM; i++) norm += v[i] * v[i];
  norm = Math.sqrt(norm);
  const out = new Array(DIM);
  for (let i = 0; i < DIM; i++) out[i] = norm > 0 ? Math.round((v[i] / norm) * 1e6) / 1e6 : 0;
  return out;
}

export function embedAll(texts, maxTokens) {
  return texts.map((t) => embedOne(t, maxTokens));
}
