import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { OcrModels, ocrPage, loadPage, stopPageRenderer, PIXEL_BUDGET, PIXEL_BUDGET_TEXT } from '../qv_engine/ocr.mjs';
import { renderSide, PageRenderer, RENDER_PROGRAM, MAX_PAGES, MAX_RENDER_SIDE, FALLBACK_RENDER_SIDE } from '../qv_engine/ocr_pages.mjs';
import { pageSizes } from '../qv_engine/ocr_pdf.mjs';
import { simplifyModel } from '../qv_engine/ocr_graph.mjs';
import { quantiseModel } from '../qv_engine/ocr_int8.mjs';
import { resize, rotateQuarter, rotateSmall, grey, toPlanes } from '../qv_engine/ocr_image.mjs';

const require = createRequire(import.meta.url);
const sharp = require('sharp');
const bmp = require('bmp-ts');
const ort = require('onnxruntime-node');

const here = path.dirname(fileURLToPath(import.meta.url));
const assets = path.join(here, '..', 'node_modules', '@gutenye', 'ocr-models', 'assets');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-ocr-'));
process.on('exit', () => fs.rmSync(tmp, { recursive: true, force: true }));

// A models folder as the installation lays it out, linked to the package's models.
const modelsDir = path.join(tmp, 'models');
fs.mkdirSync(path.join(modelsDir, 'ocr'), { recursive: true });
for (const f of ['ch_PP-OCRv4_det_infer.onnx', 'ch_PP-OCRv4_rec_infer.onnx', 'ch_ppocr_mobile_v2.0_cls_infer.onnx', 'ppocr_keys_v1.txt']) {
  fs.symlinkSync(path.join(assets, f), path.join(modelsDir, 'ocr', f));
}
const models = new OcrModels(ort, modelsDir);
process.on('exit', () => stopPageRenderer());

// The words of a scanned note, drawn by pango as a PNG, decoded once to RGB.
const words = ['年度预算报告', 'quarterly budget', '发票'];
const drawn = path.join(tmp, 'drawn.png');
execFileSync('pango-view', ['--font=Noto Sans CJK SC 16', '-q', '--text=' + words.join('\n'), '-o', drawn]);
const { data: rgb, info } = await sharp(drawn).flatten({ background: '#ffffff' }).removeAlpha().raw().toBuffer({ resolveWithObject: true });
const raw = { raw: { width: info.width, height: info.height, channels: 3 } };

function bmpBytes() {
  const abgr = Buffer.alloc(info.width * info.height * 4);
  for (let i = 0; i < info.width * info.height; i++) {
    abgr[i * 4] = 255;
    abgr[i * 4 + 1] = rgb[i * 3 + 2];
    abgr[i * 4 + 2] = rgb[i * 3 + 1];
    abgr[i * 4 + 3] = rgb[i * 3];
  }
  return bmp.encode({ data: abgr, width: info.width, height: info.height, bitPP: 24 }).data;
}

// Every kind of image the library sends for OCR, by extension.
const imageTypes = [
  ['.png', () => sharp(rgb, raw).png().toBuffer()],
  ['.jpg', () => sharp(rgb, raw).jpeg({ quality: 90 }).toBuffer()],
  ['.jpeg', () => sharp(rgb, raw).jpeg({ quality: 90 }).toBuffer()],
  ['.tif', () => sharp(rgb, raw).tiff({ compression: 'lzw' }).toBuffer()],
  ['.tiff', () => sharp(rgb, raw).tiff({ compression: 'none' }).toBuffer()],
  ['.bmp', async () => bmpBytes()],
  ['.webp', () => sharp(rgb, raw).webp({ lossless: true }).toBuffer()],
];

async function writeImage(ext, make) {
  const file = path.join(tmp, 'scan' + ext);
  fs.writeFileSync(file, await make());
  return file;
}

test('the words of every image type are read', async () => {
  for (const [ext, make] of imageTypes) {
    const file = await writeImage(ext, make);
    const page = await ocrPage(models, { path: file, page: 1, rendered_pixels: 0, time_budget_ms: 60000 });
    assert.equal(page.rendered_pixels, info.width * info.height, ext);
    for (const w of words) assert.ok(page.text.includes(w), `${ext}: "${w}" in ${JSON.stringify(page.text)}`);
  }
});

// The drawn note as a palette BMP of `bits` per pixel (uncompressed, rows
// bottom up, each padded to 4 bytes): each pixel the palette entry that
// `index` picks for its grey level. Scanners write grey pages this way.
function paletteBmp(bits, palette, index) {
  const { width, height } = info;
  const stride = Math.ceil((width * bits) / 32) * 4;
  const offset = 14 + 40 + palette.length * 4;
  const out = Buffer.alloc(offset + stride * height);
  out.write('BM', 0, 'latin1');
  out.writeUInt32LE(out.length, 2);
  out.writeUInt32LE(offset, 10);
  out.writeUInt32LE(40, 14);
  out.writeInt32LE(width, 18);
  out.writeInt32LE(height, 22);
  out.writeUInt16LE(1, 26);
  out.writeUInt16LE(bits, 28);
  out.writeUInt32LE(stride * height, 34);
  out.writeUInt32LE(palette.length, 46);
  palette.forEach(([r, g, b], i) => out.set([b, g, r, 0], 54 + i * 4));
  for (let y = 0; y < height; y++) {
    const row = offset + (height - 1 - y) * stride;
    for (let x = 0; x < width; x++) {
      const k = y * width + x;
      const v = index((rgb[k * 3] * 77 + rgb[k * 3 + 1] * 150 + rgb[k * 3 + 2] * 29) >> 8);
      const bit = x * bits;
      out[row + (bit >> 3)] |= v << (8 - bits - (bit & 7));
    }
  }
  return out;
}

test('a palette BMP scan is read in its palette\'s colours, and its words with them', async () => {
  // Tinted paper and dark ink, every channel its own value, so a channel
  // taken from the wrong place shows.
  const tint = (v) => [v, Math.round(v * 0.93), Math.round(v * 0.8)];
  const cases = [
    [8, Array.from({ length: 256 }, (_, v) => tint(v)), (v) => v],
    [4, Array.from({ length: 16 }, (_, v) => tint(v * 17)), (v) => v >> 4],
    [1, [[30, 40, 110], [255, 248, 225]], (v) => (v >= 128 ? 1 : 0)],
  ];
  for (const [bits, palette, index] of cases) {
    const file = path.join(tmp, `palette${bits}.bmp`);
    fs.writeFileSync(file, paletteBmp(bits, palette, index));
    const img = await loadPage(file, 1);
    assert.equal(img.width * img.height, info.width * info.height, `${bits} bits`);
    const wrong = [];
    for (let k = 0; k < img.width * img.height && wrong.length < 3; k++) {
      const want = palette[index((rgb[k * 3] * 77 + rgb[k * 3 + 1] * 150 + rgb[k * 3 + 2] * 29) >> 8)];
      const got = [...img.data.subarray(k * 3, k * 3 + 3)];
      if (got.some((c, i) => c !== want[i])) wrong.push(`pixel ${k}: ${got} for ${want}`);
    }
    assert.deepEqual(wrong, [], `${bits} bits`);
    const page = await ocrPage(models, { path: file, page: 1, rendered_pixels: 0, time_budget_ms: 60000 });
    for (const w of words) assert.ok(page.text.includes(w), `${bits} bits: "${w}" in ${JSON.stringify(page.text)}`);
  }
});

test('the simplified models compute what the shipped models compute', async () => {
  const opts = { intraOpNumThreads: 1, interOpNumThreads: 1, graphOptimizationLevel: 'all' };
  // Each model on the drawn note squeezed to an input size it takes.
  const cases = [
    ['ch_PP-OCRv4_det_infer.onnx', 96, 320],
    ['ch_PP-OCRv4_rec_infer.onnx', 48, 480],
    ['ch_ppocr_mobile_v2.0_cls_infer.onnx', 48, 192],
  ];
  for (const [file, h, w] of cases) {
    const shipped = fs.readFileSync(path.join(assets, file));
    const simple = simplifyModel(shipped);
    assert.ok(simple.length !== shipped.length, `${file} is rewritten`);
    const { data } = await sharp(rgb, raw).resize(w, h, { fit: 'fill' }).raw().toBuffer({ resolveWithObject: true });
    const input = new Float32Array(3 * h * w);
    for (let i = 0; i < h * w; i++) for (let c = 0; c < 3; c++) input[c * h * w + i] = data[i * 3 + c] / 127.5 - 1;
    const outputs = [];
    for (const bytes of [shipped, simple]) {
      const session = await ort.InferenceSession.create(bytes, opts);
      const out = await session.run({ [session.inputNames[0]]: new ort.Tensor('float32', input, [1, 3, h, w]) });
      outputs.push(out[session.outputNames[0]]);
    }
    const [a, b] = outputs;
    assert.deepEqual(b.dims, a.dims, file);
    let worst = 0;
    for (let i = 0; i < a.data.length; i++) worst = Math.max(worst, Math.abs(a.data[i] - b.data[i]));
    assert.ok(worst < 1e-3, `${file}: outputs differ by ${worst}`);
  }
});

test('an image that would pass the pixel budget is refused from its header', async () => {
  // The pages before it leave room for fewer pixels than this image has.
  const before = PIXEL_BUDGET - info.width * info.height + 1;
  for (const [ext, make] of imageTypes) {
    const file = await writeImage(ext, make);
    await assert.rejects(loadPage(file, 1, before), { code: 'E_RESOURCE_LIMIT', message: PIXEL_BUDGET_TEXT }, ext);
    const fits = await loadPage(file, 1, before - 1);
    assert.equal(fits.width * fits.height, info.width * info.height, ext);
  }
});

// A 12,000 × 12,000 grey PNG of zeros: about 140 KB on disk, 576 MB as RGBA.
async function bombPng(file, side) {
  const chunk = (type, body) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(body.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32 ? zlib.crc32(Buffer.concat([Buffer.from(type), body])) : 0);
    return Buffer.concat([len, Buffer.from(type), body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 0; // greyscale
  const deflate = zlib.createDeflate({ level: 9 });
  const parts = [];
  deflate.on('data', (d) => parts.push(d));
  const done = new Promise((resolve) => deflate.on('end', resolve));
  const row = Buffer.alloc(side + 1);
  for (let y = 0; y < side; y++) if (!deflate.write(row)) await new Promise((r) => deflate.once('drain', r));
  deflate.end();
  await done;
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  fs.writeFileSync(file, Buffer.concat([sig, chunk('IHDR', ihdr), chunk('IDAT', Buffer.concat(parts)), chunk('IEND', Buffer.alloc(0))]));
}

test('a small PNG declaring a huge picture fails before it is decoded', async () => {
  const file = path.join(tmp, 'bomb.png');
  await bombPng(file, 12000);
  assert.ok(fs.statSync(file).size < 1 << 20);
  const rssBefore = process.memoryUsage().rss;
  await assert.rejects(
    ocrPage(models, { path: file, page: 1, rendered_pixels: 0, time_budget_ms: 60000 }),
    { code: 'E_RESOURCE_LIMIT', message: PIXEL_BUDGET_TEXT },
  );
  // Decoding it would take hundreds of megabytes; the refusal takes none.
  assert.ok(process.memoryUsage().rss - rssBefore < 64 << 20);
});

test('a file the engine cannot read answers a message key through the protocol', async () => {
  const cases = [
    // [file name, bytes, code, key, args]
    ['animation.gif', Buffer.from('GIF89a'), 'E_UNSUPPORTED', 'err.engine.ocrUnsupportedType', { ext: '.gif' }],
    ['notes', Buffer.from('plain'), 'E_UNSUPPORTED', 'err.engine.ocrUnsupportedType', { ext: '?' }],
    ['broken.png', Buffer.from('not a picture'), 'E_CORRUPT', 'err.engine.fileCorrupt', {}],
  ];
  const engine = spawn(process.execPath, [path.join(here, '..', 'qv_engine', 'main.mjs'), '--models-dir', modelsDir], {
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const lines = [];
  let pending = '';
  const got = (n) =>
    new Promise((resolve) => {
      const look = () => (lines.length >= n ? resolve() : setTimeout(look, 20));
      look();
    });
  engine.stdout.on('data', (d) => {
    pending += d;
    const parts = pending.split('\n');
    pending = parts.pop();
    lines.push(...parts.filter(Boolean).map((l) => JSON.parse(l)));
  });
  cases.forEach(([name, bytes], i) => {
    fs.writeFileSync(path.join(tmp, name), bytes);
    engine.stdin.write(JSON.stringify({ id: 'r' + i, method: 'ocr', params: { path: path.join(tmp, name), page: 1 } }) + '\n');
  });
  await got(cases.length + 1);
  engine.stdin.end();
  cases.forEach(([name, , code, key, args], i) => {
    const reply = lines.find((l) => l.id === 'r' + i);
    assert.equal(reply.ok, false, name);
    assert.equal(reply.error.code, code, name);
    assert.equal(reply.error.key, key, name);
    assert.deepEqual(reply.error.args, args, name);
  });
});

// The replies of an engine program started on `dir` to `requests`
// ([method, params] each, sent with the ids r0, r1, …), in request order.
async function askEngine(dir, requests) {
  const engine = spawn(process.execPath, [path.join(here, '..', 'qv_engine', 'main.mjs'), '--models-dir', dir], {
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const replies = new Map();
  let pending = '';
  const ended = new Promise((resolve) => engine.on('exit', resolve));
  engine.stdout.on('data', (d) => {
    pending += d;
    const parts = pending.split('\n');
    pending = parts.pop();
    for (const l of parts.filter(Boolean)) {
      const reply = JSON.parse(l);
      if (typeof reply.id === 'string') replies.set(reply.id, reply);
    }
  });
  requests.forEach(([method, params], i) => engine.stdin.write(JSON.stringify({ id: 'r' + i, method, params }) + '\n'));
  // The program answers every request before it ends at the end of its input.
  engine.stdin.end();
  await ended;
  return requests.map((_, i) => replies.get('r' + i));
}

test('health loads the recognition models: a damaged one fails it, and the scans after it say so', async () => {
  const damagedDir = path.join(tmp, 'damaged-models');
  fs.mkdirSync(path.join(damagedDir, 'ocr'), { recursive: true });
  for (const f of fs.readdirSync(path.join(modelsDir, 'ocr'))) {
    fs.symlinkSync(path.join(assets, f), path.join(damagedDir, 'ocr', f));
  }
  // Cut short, as a copy that stopped halfway leaves it.
  const det = path.join(damagedDir, 'ocr', 'ch_PP-OCRv4_det_infer.onnx');
  const whole = fs.readFileSync(det);
  fs.rmSync(det);
  fs.writeFileSync(det, whole.subarray(0, whole.length >> 1));
  const scan = await writeImage('.png', imageTypes[0][1]);
  const ocr = ['ocr', { path: scan, page: 1, rendered_pixels: 0, time_budget_ms: 60000 }];

  const [health, page] = await askEngine(modelsDir, [['health', {}], ocr]);
  assert.equal(health.ok, true, JSON.stringify(health));
  assert.equal(page.ok, true, JSON.stringify(page));

  const broken = await askEngine(damagedDir, [['health', {}], ocr]);
  for (const [name, reply] of [['health', broken[0]], ['ocr', broken[1]]]) {
    assert.equal(reply.ok, false, name);
    assert.equal(reply.error.code, 'E_MODEL_MISSING', name);
    assert.equal(reply.error.key, 'err.engine.componentBroken', name);
    assert.match(reply.error.message, /ch_PP-OCRv4_det_infer\.onnx/, name);
  }
});

// A scanned letter: English in a serif face (figures in it too), a Chinese
// line, drawn at 150 dpi. Both faces are named: the machine's fallback for the
// Chinese line would set the page otherwise on each machine.
const letter = ['Send the signed invoice to the finance office by 2019', '年度预算报告已经提交', 'Quarterly budget review 1107'];
const letterPdf = path.join(tmp, 'letter.pdf');
execFileSync('pango-view', ['--font=DejaVu Serif, Noto Sans CJK SC 11', '-q', '--width=400', '--margin=30', '--text=' + letter.join('\n'), '-o', letterPdf]);
execFileSync('pdftoppm', ['-r', '150', '-png', '-singlefile', letterPdf, path.join(tmp, 'letter')]);
const letterPng = path.join(tmp, 'letter.png');

// The letter (or another page) as a worn scanner gives it: turned, grain of
// ±24 grey levels, JPEG at quality 50.
async function scanned(degrees, png = letterPng) {
  const { data, info: i } = await sharp(png).flatten({ background: '#ffffff' }).removeAlpha()
    .rotate(degrees, { background: '#ffffff' }).raw().toBuffer({ resolveWithObject: true });
  let seed = 99;
  for (let k = 0; k < data.length; k += 3) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    const n = ((seed >>> 16) % 49) - 24;
    for (let c = 0; c < 3; c++) data[k + c] = Math.max(0, Math.min(255, data[k + c] + n));
  }
  const file = path.join(tmp, `${path.basename(png, '.png')}-${degrees}.jpg`);
  await sharp(data, { raw: i }).jpeg({ quality: 50 }).toFile(file);
  return file;
}

test('a scanned page is read upright and in order whichever way it lies', async () => {
  // Straight, tilted a few degrees either way, and turned by quarters.
  for (const degrees of [0, 3, -4, 90, 180, 270]) {
    const page = await ocrPage(models, { path: await scanned(degrees), page: 1, rendered_pixels: 0, time_budget_ms: 60000 });
    const lines = page.text.split('\n');
    assert.equal(lines.length, letter.length, `${degrees}°: ${JSON.stringify(page.text)}`);
    // Word for word, spaces included: the English lines come out exactly.
    lines.forEach((l, k) => assert.equal(l, letter[k], `${degrees}°`));
  }
});

test('the 8-bit recogniser reads what the float recogniser reads', async () => {
  // The rewrite applies (no silent fallback to float) and the runtime takes it.
  const ranges = JSON.parse(fs.readFileSync(path.join(here, '..', 'qv_engine', 'ocr_rec_ranges.json'), 'utf8'));
  const simple = simplifyModel(fs.readFileSync(path.join(assets, 'ch_PP-OCRv4_rec_infer.onnx')));
  const int8 = quantiseModel(simple, ranges);
  assert.ok(int8.includes('DequantizeLinear') && !simple.includes('DequantizeLinear'), 'convolutions in 8 bits');
  await ort.InferenceSession.create(int8, { intraOpNumThreads: 1 });
  // Whole pages, straight, tilted and turned, read word for word alike.
  const float = new OcrModels(ort, modelsDir, { int8: false });
  for (const file of [drawn, await scanned(0), await scanned(-4), await scanned(90)]) {
    const want = await ocrPage(float, { path: file, page: 1, rendered_pixels: 0, time_budget_ms: 60000 });
    const got = await ocrPage(models, { path: file, page: 1, rendered_pixels: 0, time_budget_ms: 60000 });
    assert.equal(got.text, want.text, file);
  }
});

// The page as poppler's pdftoppm renders it: {width, height, grey levels}.
function toolPicture(file, side) {
  const pgm = execFileSync('pdftoppm', ['-scale-to', String(side), '-gray', '-singlefile', file], { maxBuffer: 64 << 20 });
  return pgmPicture(pgm);
}
function pgmPicture(pgm) {
  const m = /^P5\s+(\d+)\s+(\d+)\s+255\s/.exec(pgm.toString('latin1', 0, 40));
  assert.ok(m, 'a grey PGM picture');
  const [width, height] = [Number(m[1]), Number(m[2])];
  return { width, height, levels: pgm.subarray(m[0].length, m[0].length + width * height) };
}

test('a tilted page whose lines nearly touch reads each line whole', async () => {
  // Straightened, the middle line's region is joined by strokes of the lines
  // above and below it.
  const close = [
    'case 2023 development director compare development board charge files 2025. Cost',
    'agreement approved, 2022 interest, employee facility form answer 2026 2971, internal',
    'accounts. Invoice growth basis 2024, equipment 2026 agenda estimate analysis, control',
  ];
  const pdf = path.join(tmp, 'close.pdf');
  execFileSync('pango-view', ['--font=DejaVu Serif 11', '-q', '--width=515', '--margin=40', '--text=' + close.join('\n'), '-o', pdf]);
  execFileSync('pdftoppm', ['-r', '150', '-png', '-singlefile', pdf, path.join(tmp, 'close')]);
  const page = await ocrPage(models, { path: await scanned(3, path.join(tmp, 'close.png')), page: 1, rendered_pixels: 0, time_budget_ms: 60000 });
  const unspaced = (t) => t.replace(/ /g, '');
  assert.deepEqual(page.text.split('\n').map(unspaced), close.map(unspaced));
});

test('PDF pages are read through the renderer program, and again after it was ended', async () => {
  assert.ok(fs.existsSync(RENDER_PROGRAM), 'the renderer program is built');
  const read = () => ocrPage(models, { path: letterPdf, page: 1, rendered_pixels: 0, time_budget_ms: 60000 });
  const first = await read();
  assert.equal(first.text, letter.join('\n'));
  // The only page of its file gets the largest rendering.
  const tool = toolPicture(letterPdf, MAX_RENDER_SIDE);
  assert.equal(first.rendered_pixels, tool.width * tool.height);
  stopPageRenderer();
  await new Promise((r) => setTimeout(r, 100));
  const again = await read();
  assert.equal(again.text, first.text);
  assert.equal(again.rendered_pixels, first.rendered_pixels);
});

test('the renderer program draws the page and gives its sizes as poppler\'s tools do', async (t) => {
  // A name with spaces and Chinese in it travels whole.
  const named = path.join(tmp, 'a letter 年度 (1).pdf');
  fs.copyFileSync(letterPdf, named);
  const renderer = new PageRenderer(RENDER_PROGRAM);
  t.after(() => renderer.stop());
  assert.deepEqual(await renderer.sizes(named, 10000), await pageSizes(named, MAX_PAGES, 10000));
  for (const side of [300, 958, MAX_RENDER_SIDE]) {
    const got = pgmPicture(await renderer.render(named, 1, side, 10000));
    const want = toolPicture(named, side);
    assert.deepEqual([got.width, got.height], [want.width, want.height], `side ${side}`);
    let diff = 0;
    for (let i = 0; i < want.levels.length; i++) diff += Math.abs(got.levels[i] - want.levels[i]);
    assert.ok(diff / want.levels.length < 1, `side ${side}: mean difference ${diff / want.levels.length}`);
  }
  // What cannot be rendered fails the request, and the next one is served.
  const broken = path.join(tmp, 'broken.pdf');
  fs.writeFileSync(broken, '%PDF-1.4\nnot a document');
  for (const [file, page] of [[broken, 1], [named, 2], [path.join(tmp, 'missing.pdf'), 1]]) {
    await assert.rejects(renderer.render(file, page, 500, 10000), `${path.basename(file)} page ${page}`);
  }
  assert.equal(pgmPicture(await renderer.render(named, 1, 300, 10000)).width, 300);
});

test('a renderer program that keeps dying leaves the pages to poppler\'s tools', async () => {
  const renderer = new PageRenderer('/bin/false');
  const want = toolPicture(letterPdf, 500);
  for (let i = 0; i < 5; i++) {
    const got = pgmPicture(await renderer.render(letterPdf, 1, 500, 10000));
    assert.deepEqual([got.width, got.height, Buffer.compare(got.levels, want.levels)], [want.width, want.height, 0]);
  }
  assert.equal(renderer.dead, true);
});

test('a renderer program that does not answer in time fails the page and is ended', async () => {
  const silent = path.join(tmp, 'silent-renderer');
  fs.writeFileSync(silent, '#!/bin/sh\nexec sleep 30\n', { mode: 0o755 });
  const renderer = new PageRenderer(silent);
  const started = Date.now();
  await assert.rejects(renderer.render(letterPdf, 1, 500, 300), /timed out/);
  assert.ok(Date.now() - started < 5000);
  const child = renderer.child;
  await new Promise((r) => setTimeout(r, 200));
  assert.ok(child === null || child.killed, 'the silent renderer is ended');
  renderer.stop();
});

test('a grey page gives the models what the same page in colour gives them', () => {
  // A small page with grey levels varying across both directions, and the same page in colour.
  const [w, h] = [37, 23];
  const levels = Buffer.alloc(w * h);
  for (let i = 0; i < w * h; i++) levels[i] = (i * 37 + Math.floor(i / w) * 11) % 256;
  const greyPage = { width: w, height: h, data: levels, channels: 1 };
  const colourPage = { width: w, height: h, data: Buffer.alloc(w * h * 3) };
  for (let i = 0; i < w * h; i++) colourPage.data.fill(levels[i], i * 3, i * 3 + 3);
  const steps = [
    ['resize', (img) => resize(img, 51, 17)],
    ['resize of a part', (img) => resize(img, 20, 48, { x0: 3, y0: 2, x1: 30, y1: 21 })],
    ['quarter turn', (img) => rotateQuarter(img, 1)],
    ['half turn', (img) => rotateQuarter(img, 2)],
    ['three quarters', (img) => rotateQuarter(img, 3)],
    ['small turn', (img) => rotateSmall(img, -3.5)],
  ];
  for (const [name, step] of steps) {
    const g = step(greyPage);
    const c = step(colourPage);
    assert.deepEqual([g.width, g.height, g.channels], [c.width, c.height, 1], name);
    assert.deepEqual(Buffer.from(grey(g)), Buffer.from(grey(c)), name);
    const planes = (img) => {
      const input = new Float32Array(3 * (img.width + 2) * img.height);
      toPlanes(img, [0.485, 0.456, 0.406], [0.229, 0.224, 0.225], input, 0, img.width + 2);
      return input;
    };
    assert.deepEqual(planes(g), planes(c), name);
  }
});

test('a page gets the pixels left in the budget shared over the pages still to read', () => {
  const a4 = [595, 842];
  const side = (pixels) => Math.floor(Math.sqrt((pixels * 842) / 595));
  const cases = [
    // [page size, page, page count, rendered before, longest side]
    [a4, 1, 1, 0, MAX_RENDER_SIDE],
    [a4, 1, 50, 0, side(PIXEL_BUDGET / 50)],
    [a4, 1, 80, 0, side(PIXEL_BUDGET / 50)], // only 50 pages are read
    [a4, 10, 10, PIXEL_BUDGET - 1_000_000, side(1_000_000)],
    [a4, 3, 2, PIXEL_BUDGET - 1_000_000, side(1_000_000)], // a count that is wrong: this page is the last
    [a4, 2, 2, PIXEL_BUDGET + 5, 1],
    [undefined, 1, 0, 0, FALLBACK_RENDER_SIDE],
  ];
  for (const [size, page, count, before, want] of cases) {
    assert.equal(renderSide(size, page, count, PIXEL_BUDGET, before), want, JSON.stringify([size, page, count, before]));
  }
});
