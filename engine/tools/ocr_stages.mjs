// Where a page's OCR time goes: reads page files through this engine's OCR
// (and, with --peer, through another engine package's, file by file in turn)
// and prints per kind of page the processor and wall seconds a page, the
// milliseconds a page of each stage, and the accuracy against the page's
// known text.
//
//   taskset -c 3 node engine/tools/ocr_stages.mjs [--peer ENGINE_DIR] [--repeat N] FILE...
//
// Run under taskset for one core: the models' sessions already use one thread.
// Processor seconds count the engine and its page renderer with the tools it ran.
// A page's known text is the .txt file beside it named as the page file up to
// its first '-' or '.' (en0-scan.pdf and en0.png are both read against
// en0.txt); a page without one gets no accuracy. Files are grouped into kinds
// by folder and by what follows that name ("-scan.pdf", ".png", "-r90.jpg").
// Accuracy: 1 - edit distance / length over the characters (white space left
// out where the text holds Chinese, else each run of it as one space), and
// over the English words and numbers; full-width forms count as ASCII.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { packageModelsDir } from './ocr_models.mjs';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const ort = require('onnxruntime-node');

const args = process.argv.slice(2);
let peerDir = null;
let repeat = 1;
const files = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--peer') peerDir = path.resolve(args[++i]);
  else if (args[i] === '--repeat') repeat = Math.max(1, Number(args[++i]) || 1);
  else files.push(path.resolve(args[i]));
}
if (!files.length) {
  console.error('usage: ocr_stages.mjs [--peer ENGINE_DIR] [--repeat N] FILE...');
  process.exit(2);
}

const modelsDir = packageModelsDir('qv-ocr-stages-');

// This process's children: each engine's page renderer.
function children() {
  const out = new Set();
  for (const t of fs.readdirSync('/proc/self/task')) {
    for (const c of fs.readFileSync(`/proc/self/task/${t}/children`, 'utf8').split(/\s+/)) if (c) out.add(Number(c));
  }
  return out;
}

// Processor seconds of a process and of the children it waited for (the
// renderer's pdftoppm and pdfinfo runs).
function processSeconds(pid) {
  if (!pid) return 0;
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) / 100;
  } catch {
    return 0;
  }
}

async function engine(name, dir) {
  const mod = await import(pathToFileURL(path.join(dir, 'qv_engine', 'ocr.mjs')).href);
  const before = children();
  mod.startPageRenderer?.();
  const renderer = [...children()].find((c) => !before.has(c));
  return { name, mod, renderer, models: new mod.OcrModels(ort, modelsDir), kinds: new Map() };
}
const engines = [await engine('this', path.join(here, '..'))];
if (peerDir) engines.push(await engine('peer', peerDir));

// ---- scoring ----

const fold = (s) => [...s].map((c) => (c >= '\uff01' && c <= '\uff5e' ? String.fromCharCode(c.charCodeAt(0) - 0xfee0) : c === '\u3000' ? ' ' : c)).join('');
function editDistance(a, b) {
  let prev = Array.from({ length: b.length + 1 }, (_, j) => j);
  let cur = new Array(b.length + 1);
  for (let i = 1; i <= a.length; i++) {
    cur[0] = i;
    for (let j = 1; j <= b.length; j++) cur[j] = Math.min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    [prev, cur] = [cur, prev];
  }
  return prev[b.length];
}
function score(want, got) {
  want = fold(want);
  got = fold(got);
  const chinese = /[\u4e00-\u9fff]/.test(want);
  const chars = (s) => [...(chinese ? s.replace(/\s+/g, '') : s.replace(/\s+/g, ' ').trim())];
  const words = (s) => s.match(/[A-Za-z0-9]+/g) || [];
  const [cw, cg, ww, wg] = [chars(want), chars(got), words(want), words(got)];
  return { charErrors: editDistance(cw, cg), chars: cw.length, wordErrors: chinese ? 0 : editDistance(ww, wg), words: chinese ? 0 : ww.length };
}

function knownText(file) {
  const name = path.basename(file);
  const stem = name.split(/[-.]/)[0];
  const txt = path.join(path.dirname(file), stem + '.txt');
  return { kind: path.join(path.basename(path.dirname(file)), name.slice(stem.length)), text: fs.existsSync(txt) ? fs.readFileSync(txt, 'utf8') : null };
}

// ---- the run ----

// Warm-up: models loaded and the first inferences done before anything counts.
for (const e of engines) await e.mod.ocrPage(e.models, { path: files[0], page: 1, rendered_pixels: 0 });

for (let r = 0; r < repeat; r++) {
  for (const file of files) {
    const { kind, text } = knownText(file);
    for (const e of engines) {
      const stages = e.mod.stageTimes;
      const before = stages ? new Map(stages) : null;
      const cpu = process.cpuUsage();
      const rendererBefore = processSeconds(e.renderer);
      const t = performance.now();
      const page = await e.mod.ocrPage(e.models, { path: file, page: 1, rendered_pixels: 0 });
      const wall = (performance.now() - t) / 1000;
      const used = process.cpuUsage(cpu);
      const rendering = processSeconds(e.renderer) - rendererBefore;
      let k = e.kinds.get(kind);
      if (!k) e.kinds.set(kind, (k = { pages: 0, wall: 0, cpu: 0, stages: new Map(), charErrors: 0, chars: 0, wordErrors: 0, words: 0 }));
      k.pages++;
      k.wall += wall;
      k.cpu += (used.user + used.system) / 1e6 + rendering;
      if (stages) for (const [s, ms] of stages) k.stages.set(s, (k.stages.get(s) ?? 0) + ms - (before.get(s) ?? 0));
      if (text !== null && r === 0) {
        const sc = score(text, page.text);
        for (const f of ['charErrors', 'chars', 'wordErrors', 'words']) k[f] += sc[f];
      }
    }
  }
}

// Processor time counts this process and the page renderer with the tools it
// ran (in hundredths of a second).
const acc = (errors, n) => (n ? Math.max(0, 1 - errors / n).toFixed(4) : '-');
for (const kind of engines[0].kinds.keys()) {
  for (const e of engines) {
    const k = e.kinds.get(kind);
    const stages = [...k.stages].map(([s, ms]) => `${s} ${(ms / k.pages).toFixed(0)}`).join(', ');
    console.log(
      `${kind.padEnd(22)} ${e.name.padEnd(4)} ${String(k.pages).padStart(3)} pages  cpu ${(k.cpu / k.pages).toFixed(3)} s/page  wall ${(k.wall / k.pages).toFixed(3)} s/page  chars ${acc(k.charErrors, k.chars)}  words ${acc(k.wordErrors, k.words)}`,
    );
    if (stages) console.log(`${''.padEnd(27)} ms/page: ${stages}`);
  }
}
for (const e of engines) e.mod.stopPageRenderer?.();
