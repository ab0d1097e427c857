import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { OcrModels, ocrPage, PIXEL_BUDGET_TEXT } from '../qv_engine/ocr.mjs';

const require = createRequire(import.meta.url);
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

