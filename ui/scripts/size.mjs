// Prints the built page's sizes per file and in total: raw, gzip and brotli.
// The figures are for reading, not for failing a build; the goal is a total
// under 600 KB gzip. Run after `npm run build`: `npm run size`.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../dist');
const GOAL_GZIP_KB = 600;

function walk(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? walk(p) : [p];
  });
}

if (!fs.existsSync(dist)) {
  console.log(`no built page at ${dist}; run npm run build first`);
  process.exit(1);
}
const kb = (n) => (n / 1024).toFixed(1).padStart(9);
const rows = walk(dist).sort().map((p) => {
  const raw = fs.readFileSync(p);
  return {
    name: path.relative(dist, p),
    raw: raw.length,
    gzip: zlib.gzipSync(raw, { level: 9 }).length,
    brotli: zlib.brotliCompressSync(raw, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
  };
});
console.log(`${'file'.padEnd(44)}${'raw KB'.padStart(9)}${'gzip KB'.padStart(9)}${'br KB'.padStart(9)}`);
for (const r of rows) console.log(`${r.name.padEnd(44)}${kb(r.raw)}${kb(r.gzip)}${kb(r.brotli)}`);
const total = rows.reduce((a, r) => ({ raw: a.raw + r.raw, gzip: a.gzip + r.gzip, brotli: a.brotli + r.brotli }), { raw: 0, gzip: 0, brotli: 0 });
console.log(`${'total'.padEnd(44)}${kb(total.raw)}${kb(total.gzip)}${kb(total.brotli)}`);
console.log(`goal: under ${GOAL_GZIP_KB} KB gzip (${total.gzip / 1024 < GOAL_GZIP_KB ? 'within' : 'over'})`);
