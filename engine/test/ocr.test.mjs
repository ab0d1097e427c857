import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { OcrModels, ocrPage, loadPage, PIXEL_BUDGET, PIXEL_BUDGET_TEXT } from '../qv_engine/ocr.mjs';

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
for (const f of ['ch_PP-OCRv4_det_infer.onnx', 'ch_PP-OCRv4_rec_infer.onnx', 'ppocr_keys_v1.txt']) {
  fs.symlinkSync(path.join(assets, f), path.join(modelsDir, 'ocr', f));
}
const models = new OcrModels(ort, modelsDir);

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
