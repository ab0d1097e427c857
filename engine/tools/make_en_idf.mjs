// Builds the English half of the embedding lexicon: each word stem with its
// inverse document frequency ln(N / df) over the English manual pages of this
// Debian system, stems read exactly as the model reads them. The pages the
// reference corpus copies (the first 600 of sections 1, 5 and 8 in path order)
// are left out, so the benchmark never measures on text the weights came from.
//
//   node tools/make_en_idf.mjs > qv_engine/en_idf.tsv
import { readdirSync, readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { join } from 'node:path';
import { runs, stemEnglish } from '../qv_engine/embed.mjs';

const MAN = '/usr/share/man';
const MIN_DF = 3;
const all = [];
for (const s of ['1', '2', '3', '4', '5', '6', '7', '8']) {
  let names = [];
  try {
    names = readdirSync(join(MAN, 'man' + s));
  } catch {
    continue;
  }
  for (const n of names) if (n.endsWith('.gz')) all.push(join(MAN, 'man' + s, n));
}
const corpus = new Set(all.filter((p) => /\/man[158]\//.test(p)).sort().slice(0, 600));
const df = new Map();
let docs = 0;
for (const p of all.sort()) {
  if (corpus.has(p)) continue;
  let text;
  try {
    text = gunzipSync(readFileSync(p)).toString('utf8');
  } catch {
    continue;
  }
  text = text.replace(/^\.\\".*$/gm, '').replace(/^\.[A-Za-z]{1,3} */gm, '').replace(/\\f[BIRP]/g, '');
  const seen = new Set();
  for (const r of runs(text)) if (!r.han && !/^[0-9]+$/.test(r.text)) seen.add(stemEnglish(r.text));
  if (!seen.size) continue;
  docs++;
  for (const s of seen) df.set(s, (df.get(s) || 0) + 1);
}
const out = [`# stem<TAB>idf over ${docs} English manual pages`];
for (const [s, n] of [...df].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))) {
  if (n >= MIN_DF && s.length <= 30) out.push(`${s}\t${Math.log(docs / n).toFixed(2)}`);
}
process.stdout.write(out.join('\n') + '\n');
