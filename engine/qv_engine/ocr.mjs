// Reading the text of a page image: PaddleOCR's PP-OCRv4 detection and
// recognition models on ONNX Runtime.
//
//   page image -> longest side at most 960 -> DB text detection (probability
//   map thresholded, connected regions as boxes, expanded) -> each box cropped,
//   resized to height 48 -> recognition with greedy CTC decoding -> lines top
//   to bottom, boxes left to right.
//
// PDF pages are rendered by poppler's pdftoppm; PNG, JPEG and BMP files are
// decoded in JavaScript, TIFF and WebP by libvips. Pages here are upright (rendered or scanned straight), so the
// direction classifier is not run.
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

// Pages are rendered with this longest side (about 1 megapixel for A4, so a
// 50-page file stays within the library's pixel budget); detection runs on a
// copy of at most DET_SIDE, recognition on crops of the full rendering.
export const RENDER_SIDE = 1200;
const DET_SIDE = 960;
const DET_THRESHOLD = 0.3;
const BOX_THRESHOLD = 0.5;
const UNCLIP_RATIO = 1.6;
const MIN_BOX_SIDE = 3;
const REC_HEIGHT = 48;
// The recogniser drops the space between two English words; a space class
// probability above this in the gap between two Latin letters puts it back
// (inside words it stays below 0.05 on rendered pages; between words it rises
// well above 0.1).
const SPACE_GAP_PROB = 0.1;

export class OcrError extends Error {
  // `key` and `args` let the library show the failure in the page's language.
  constructor(code, message, key, args) {
    super(message);
    this.code = code;
    if (key) this.key = key;
    if (args) this.args = args;
  }
}

// ---- images ----

// The library stops reading a file once its pages together passed this many
// rendered pixels; an image file is one page, so one that is larger is refused
// from its header, before a decoder allocates anything for it (a small file
// may claim a huge picture).
export const PIXEL_BUDGET = 48_000_000;
// The library's own text for that failure, which it recognises.
export const PIXEL_BUDGET_TEXT = 'OCR 累计渲染像素超过限制';

// Image files read here, by extension; PDF pages are rendered instead.
export const IMAGE_TYPES = ['.png', '.jpg', '.jpeg', '.tif', '.tiff', '.bmp', '.webp'];

function unsupported(ext) {
  const shown = ext || '?';
  return new OcrError('E_UNSUPPORTED', '不能识别这种文件里的文字：' + shown, 'err.engine.ocrUnsupportedType', { ext: shown });
}

const damaged = () => new OcrError('E_CORRUPT', '文件损坏，读不出来', 'err.engine.fileCorrupt', {});

// The format and size an image's header declares, whatever its extension says:
// {format, width, height}, or null when the bytes are no image read here.
export function imageHeader(b) {
  const has = (n) => b.length >= n;
  if (has(24) && b.readUInt32BE(0) === 0x89504e47 && b.readUInt32BE(4) === 0x0d0a1a0a && b.toString('latin1', 12, 16) === 'IHDR') {
    return { format: 'png', width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
  }
  if (has(4) && b[0] === 0xff && b[1] === 0xd8) return jpegHeader(b);
  if (has(26) && b.toString('latin1', 0, 2) === 'BM') {
    const dib = b.readUInt32LE(14);
    if (dib === 12) return { format: 'bmp', width: b.readUInt16LE(18), height: b.readUInt16LE(20) };
    return { format: 'bmp', width: Math.abs(b.readInt32LE(18)), height: Math.abs(b.readInt32LE(22)) };
  }
  if (has(8) && (b.toString('latin1', 0, 2) === 'II' || b.toString('latin1', 0, 2) === 'MM')) return tiffHeader(b);
  if (has(30) && b.toString('latin1', 0, 4) === 'RIFF' && b.toString('latin1', 8, 12) === 'WEBP') return webpHeader(b);
  return null;
}

// The first frame header (SOF) of a JPEG; thumbnails live inside APP segments,
// which are skipped whole.
function jpegHeader(b) {
  let pos = 2;
  while (pos + 4 <= b.length) {
    if (b[pos] !== 0xff) return null;
    const marker = b[pos + 1];
    if (marker === 0xff) {
      pos++;
      continue;
    }
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      pos += 2;
      continue;
    }
    if (marker === 0xd9 || marker === 0xda) return null;
    const len = b.readUInt16BE(pos + 2);
    const sof = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (sof) {
      if (pos + 9 > b.length) return null;
      return { format: 'jpeg', width: b.readUInt16BE(pos + 7), height: b.readUInt16BE(pos + 5) };
    }
    if (len < 2) return null;
    pos += 2 + len;
  }
  return null;
}

// Width and height of a TIFF's first image (classic or BigTIFF, either byte order).
function tiffHeader(b) {
  const le = b[0] === 0x49;
  const u16 = (o) => (le ? b.readUInt16LE(o) : b.readUInt16BE(o));
  const u32 = (o) => (le ? b.readUInt32LE(o) : b.readUInt32BE(o));
  const u64 = (o) => Number(le ? b.readBigUInt64LE(o) : b.readBigUInt64BE(o));
  const version = u16(2);
  if (version !== 42 && version !== 43) return null;
  const big = version === 43;
  if (big && b.length < 16) return null;
  const ifd = big ? u64(8) : u32(4);
  const countSize = big ? 8 : 2;
  const entrySize = big ? 20 : 12;
  if (!Number.isSafeInteger(ifd) || ifd + countSize > b.length) return null;
  const count = big ? u64(ifd) : u16(ifd);
  let width = 0;
  let height = 0;
  for (let i = 0; i < count; i++) {
    const e = ifd + countSize + i * entrySize;
    if (e + entrySize > b.length) return null;
    const tag = u16(e);
    if (tag !== 256 && tag !== 257) continue;
    const type = u16(e + 2);
    const value = big ? e + 12 : e + 8;
    const v = type === 3 ? u16(value) : type === 4 ? u32(value) : type === 16 && big ? u64(value) : -1;
    if (v < 0) return null;
    if (tag === 256) width = v;
    else height = v;
  }
  return width > 0 && height > 0 ? { format: 'tiff', width, height } : null;
}

function webpHeader(b) {
  const chunk = b.toString('latin1', 12, 16);
  const d = 20;
  if (chunk === 'VP8 ' && b[d + 3] === 0x9d && b[d + 4] === 0x01 && b[d + 5] === 0x2a) {
    return { format: 'webp', width: b.readUInt16LE(d + 6) & 0x3fff, height: b.readUInt16LE(d + 8) & 0x3fff };
  }
  if (chunk === 'VP8L' && b[d] === 0x2f) {
    const bits = b.readUInt32LE(d + 1);
    return { format: 'webp', width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
  }
  if (chunk === 'VP8X') {
    return { format: 'webp', width: b.readUIntLE(d + 4, 3) + 1, height: b.readUIntLE(d + 7, 3) + 1 };
  }
  return null;
}

// Refuses a picture that would take the file's pages past the pixel budget.
export function checkPixelBudget(width, height, renderedBefore) {
  const earlier = Number.isSafeInteger(renderedBefore) && renderedBefore > 0 ? renderedBefore : 0;
  if (earlier + width * height > PIXEL_BUDGET) throw new OcrError('E_RESOURCE_LIMIT', PIXEL_BUDGET_TEXT);
}

// {width, height, data: RGB bytes}
function parsePpm(buf) {
  let pos = 0;
  const token = () => {
    while (pos < buf.length) {
      const c = buf[pos];
      if (c === 0x23) while (pos < buf.length && buf[pos] !== 0x0a) pos++;
      else if (c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09) pos++;
      else break;
    }
    const start = pos;
    while (pos < buf.length && ![0x20, 0x0a, 0x0d, 0x09].includes(buf[pos])) pos++;
    return buf.toString('latin1', start, pos);
  };
  const magic = token();
  const width = parseInt(token(), 10);
  const height = parseInt(token(), 10);
  const max = parseInt(token(), 10);
  pos++;
  if (magic !== 'P6' || !(width > 0) || !(height > 0) || max !== 255) throw new OcrError('E_ENGINE', 'bad page image');
  return { width, height, data: buf.subarray(pos, pos + width * height * 3) };
}

function toRgb(width, height, rgba) {
  const data = Buffer.alloc(width * height * 3);
  for (let i = 0, j = 0; i < width * height; i++, j += 4) {
    const a = rgba[j + 3] / 255;
    // Transparent pixels are shown on white.
    data[i * 3] = Math.round(rgba[j] * a + 255 * (1 - a));
    data[i * 3 + 1] = Math.round(rgba[j + 1] * a + 255 * (1 - a));
    data[i * 3 + 2] = Math.round(rgba[j + 2] * a + 255 * (1 - a));
  }
  return { width, height, data };
}

function renderPdfPage(file, page) {
  return new Promise((resolve, reject) => {
    execFile(
      'pdftoppm',
      ['-f', String(page), '-l', String(page), '-scale-to', String(RENDER_SIDE), '-singlefile', file],
      { encoding: 'buffer', maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'pipe'] },
      (err, stdout, stderr) => {
        if (err) reject(new OcrError('E_ENGINE', 'page rendering failed: ' + String(stderr || err.message).trim()));
        else resolve(parsePpm(stdout));
      },
    );
  });
}

// TIFF and WebP go through libvips (inside the sharp package), which checks
// the declared size once more; only the first picture of a multi-page TIFF is
// read, as for every other image file.
let sharpLoaded = null;
function sharpModule() {
  if (!sharpLoaded) {
    sharpLoaded = require('sharp');
    sharpLoaded.cache(false);
    sharpLoaded.concurrency(1);
  }
  return sharpLoaded;
}

async function decodeWithSharp(bytes) {
  const sharp = sharpModule();
  const { data, info } = await sharp(bytes, { limitInputPixels: PIXEL_BUDGET, page: 0, pages: 1, failOn: 'error' })
    .flatten({ background: '#ffffff' })
    .toColourspace('srgb')
    .raw()
    .toBuffer({ resolveWithObject: true });
  if (info.channels === 3) return { width: info.width, height: info.height, data };
  const rgb = Buffer.alloc(info.width * info.height * 3);
  for (let i = 0; i < info.width * info.height; i++) data.copy(rgb, i * 3, i * info.channels, i * info.channels + 3);
  return { width: info.width, height: info.height, data: rgb };
}

// BMP alpha is rarely meant as transparency (most writers leave it 0), so it is ignored.
function decodeBmp(bytes) {
  const bmp = require('bmp-ts').decode(bytes, { toRGBA: true });
  const rgb = Buffer.alloc(bmp.width * bmp.height * 3);
  for (let i = 0; i < bmp.width * bmp.height; i++) bmp.data.copy(rgb, i * 3, i * 4, i * 4 + 3);
  return { width: bmp.width, height: bmp.height, data: rgb };
}

async function decodeImage(header, bytes) {
  switch (header.format) {
    case 'png': {
      const { PNG } = require('pngjs');
      const png = PNG.sync.read(bytes);
      return toRgb(png.width, png.height, png.data);
    }
    case 'jpeg': {
      const jpeg = require('jpeg-js');
      const img = jpeg.decode(bytes, {
        useTArray: true,
        formatAsRGBA: true,
        maxResolutionInMP: PIXEL_BUDGET / 1e6,
        maxMemoryUsageInMB: 512,
      });
      return toRgb(img.width, img.height, img.data);
    }
    case 'bmp':
      return decodeBmp(bytes);
    default:
      return decodeWithSharp(bytes);
  }
}

// One page as RGB pixels. An image's header is read first: a picture over the
// pixel budget (counting the pages rendered before it) is refused before any
// decoder runs.
export async function loadPage(file, page, renderedBefore = 0) {
  const ext = path.extname(file).toLowerCase();
  if (ext === '.pdf') return renderPdfPage(file, page);
  if (!IMAGE_TYPES.includes(ext)) throw unsupported(ext);
  const bytes = fs.readFileSync(file);
  const header = imageHeader(bytes);
  if (!header || !(header.width > 0) || !(header.height > 0)) throw damaged();
  checkPixelBudget(header.width, header.height, renderedBefore);
  let img;
  try {
    img = await decodeImage(header, bytes);
  } catch (e) {
    if (e instanceof OcrError) throw e;
    throw damaged();
  }
  // A decoder that found more pixels than the header declared is not trusted with the budget.
  checkPixelBudget(img.width, img.height, renderedBefore);
  return img;
}

// Bilinear resize of an RGB image.
function resize(img, w, h) {
  const out = Buffer.alloc(w * h * 3);
  const sx = img.width / w;
  const sy = img.height / h;
  for (let y = 0; y < h; y++) {
    const fy = Math.min(img.height - 1, Math.max(0, (y + 0.5) * sy - 0.5));
    const y0 = Math.floor(fy);
    const y1 = Math.min(img.height - 1, y0 + 1);
    const dy = fy - y0;
    for (let x = 0; x < w; x++) {
      const fx = Math.min(img.width - 1, Math.max(0, (x + 0.5) * sx - 0.5));
      const x0 = Math.floor(fx);
      const x1 = Math.min(img.width - 1, x0 + 1);
      const dx = fx - x0;
      for (let c = 0; c < 3; c++) {
        const a = img.data[(y0 * img.width + x0) * 3 + c];
        const b = img.data[(y0 * img.width + x1) * 3 + c];
        const d = img.data[(y1 * img.width + x0) * 3 + c];
        const e = img.data[(y1 * img.width + x1) * 3 + c];
        out[(y * w + x) * 3 + c] = Math.round((a * (1 - dx) + b * dx) * (1 - dy) + (d * (1 - dx) + e * dx) * dy);
      }
    }
  }
  return { width: w, height: h, data: out };
}

function crop(img, x0, y0, x1, y1) {
  const w = x1 - x0;
  const h = y1 - y0;
  const data = Buffer.alloc(w * h * 3);
  for (let y = 0; y < h; y++) img.data.copy(data, y * w * 3, ((y0 + y) * img.width + x0) * 3, ((y0 + y) * img.width + x1) * 3);
  return { width: w, height: h, data };
}

// ---- models ----

export class OcrModels {
  constructor(ort, modelsDir) {
    this.ort = ort;
    const dir = path.join(modelsDir, 'ocr');
    this.detPath = path.join(dir, 'ch_PP-OCRv4_det_infer.onnx');
    this.recPath = path.join(dir, 'ch_PP-OCRv4_rec_infer.onnx');
    this.keysPath = path.join(dir, 'ppocr_keys_v1.txt');
  }
  async load() {
    if (this.det) return;
    for (const p of [this.detPath, this.recPath, this.keysPath]) {
      if (!fs.existsSync(p)) throw new OcrError('E_MODEL_MISSING', 'OCR model file missing: ' + path.basename(p));
    }
    const opts = { intraOpNumThreads: 1, interOpNumThreads: 1, graphOptimizationLevel: 'all' };
    this.det = await this.ort.InferenceSession.create(this.detPath, opts);
    this.rec = await this.ort.InferenceSession.create(this.recPath, opts);
    const keys = fs.readFileSync(this.keysPath, 'utf8').split('\n');
    if (keys.length && keys[keys.length - 1] === '') keys.pop();
    // Class 0 is the CTC blank; the last class is the space.
    this.classes = ['', ...keys, ' '];
  }
}

// ---- detection ----

async function detect(models, img) {
  const scale = Math.min(1, DET_SIDE / Math.max(img.width, img.height));
  const w = Math.max(32, Math.round((img.width * scale) / 32) * 32);
  const h = Math.max(32, Math.round((img.height * scale) / 32) * 32);
  const small = resize(img, w, h);
  const mean = [0.485, 0.456, 0.406];
  const std = [0.229, 0.224, 0.225];
  const input = new Float32Array(3 * w * h);
  for (let i = 0; i < w * h; i++) {
    for (let c = 0; c < 3; c++) input[c * w * h + i] = (small.data[i * 3 + c] / 255 - mean[c]) / std[c];
  }
  const feeds = { [models.det.inputNames[0]]: new models.ort.Tensor('float32', input, [1, 3, h, w]) };
  const out = await models.det.run(feeds);
  const prob = out[models.det.outputNames[0]].data;
  // Connected regions of the thresholded map (4-neighbour flood fill).
  const seen = new Uint8Array(w * h);
  const boxes = [];
  const stack = [];
  for (let start = 0; start < w * h; start++) {
    if (seen[start] || prob[start] <= DET_THRESHOLD) continue;
    let minX = w, minY = h, maxX = 0, maxY = 0, sum = 0, n = 0;
    stack.push(start);
    seen[start] = 1;
    while (stack.length) {
      const p = stack.pop();
      const x = p % w;
      const y = (p - x) / w;
      sum += prob[p];
      n++;
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
      const next = [x > 0 ? p - 1 : -1, x < w - 1 ? p + 1 : -1, y > 0 ? p - w : -1, y < h - 1 ? p + w : -1];
      for (const q of next) {
        if (q >= 0 && !seen[q] && prob[q] > DET_THRESHOLD) {
          seen[q] = 1;
          stack.push(q);
        }
      }
    }
    const bw = maxX - minX + 1;
    const bh = maxY - minY + 1;
    if (Math.min(bw, bh) < MIN_BOX_SIDE || sum / n < BOX_THRESHOLD) continue;
    // The model marks a shrunken text core; grow it back as DB's unclip does.
    const d = (bw * bh * UNCLIP_RATIO) / (2 * (bw + bh));
    const sxBack = img.width / w;
    const syBack = img.height / h;
    boxes.push({
      x0: Math.max(0, Math.floor((minX - d) * sxBack)),
      y0: Math.max(0, Math.floor((minY - d) * syBack)),
      x1: Math.min(img.width, Math.ceil((maxX + 1 + d) * sxBack)),
      y1: Math.min(img.height, Math.ceil((maxY + 1 + d) * syBack)),
    });
  }
  return boxes;
}

// ---- recognition ----

const isLatin = (ch) => /^[A-Za-z0-9]$/.test(ch);

async function recognise(models, img) {
  const w = Math.max(8, Math.round((img.width * REC_HEIGHT) / img.height));
  const line = resize(img, w, REC_HEIGHT);
  const input = new Float32Array(3 * w * REC_HEIGHT);
  const plane = w * REC_HEIGHT;
  for (let i = 0; i < plane; i++) {
    for (let c = 0; c < 3; c++) input[c * plane + i] = (line.data[i * 3 + c] / 255 - 0.5) / 0.5;
  }
  const feeds = { [models.rec.inputNames[0]]: new models.ort.Tensor('float32', input, [1, 3, REC_HEIGHT, w]) };
  const out = (await models.rec.run(feeds))[models.rec.outputNames[0]];
  const [, steps, classes] = out.dims;
  const probs = out.data;
  const space = classes - 1;
  let text = '';
  let prev = 0;
  let gapSpace = 0; // highest space probability since the last character
  for (let t = 0; t < steps; t++) {
    let best = 0;
    let bestP = -1;
    const row = t * classes;
    for (let k = 0; k < classes; k++) {
      if (probs[row + k] > bestP) {
        bestP = probs[row + k];
        best = k;
      }
    }
    if (best !== 0 && best !== prev) {
      const ch = models.classes[best] ?? '';
      const last = text.slice(-1);
      if (ch !== ' ' && isLatin(ch) && isLatin(last) && gapSpace > SPACE_GAP_PROB) text += ' ';
      text += ch;
      gapSpace = 0;
    } else if (best === 0 || best === prev) {
      gapSpace = Math.max(gapSpace, probs[row + space]);
    }
    prev = best;
  }
  return text.replace(/ +/g, ' ').trim();
}

// Boxes whose vertical middles fall within the other's height share a line.
function intoLines(boxes) {
  const sorted = [...boxes].sort((a, b) => (a.y0 + a.y1) / 2 - (b.y0 + b.y1) / 2);
  const lines = [];
  for (const b of sorted) {
    const mid = (b.y0 + b.y1) / 2;
    const line = lines.find((l) => mid > l.y0 && mid < l.y1);
    if (line) {
      line.boxes.push(b);
      line.y0 = Math.min(line.y0, b.y0);
      line.y1 = Math.max(line.y1, b.y1);
    } else lines.push({ y0: b.y0, y1: b.y1, boxes: [b] });
  }
  lines.sort((a, b) => a.y0 - b.y0);
  for (const l of lines) l.boxes.sort((a, b) => a.x0 - b.x0);
  return lines;
}

// {rendered_pixels, text} of one page, or an OcrError (the time budget's
// message begins "OCR 耗时超过").
export async function ocrPage(models, params) {
  const started = Date.now();
  const budget = Number.isInteger(params.time_budget_ms) && params.time_budget_ms > 0 ? params.time_budget_ms : 60000;
  const overBudget = () => {
    if (Date.now() - started > budget) {
      throw new OcrError('E_RESOURCE_LIMIT', 'OCR 耗时超过 ' + Math.round(budget / 1000) + ' 秒');
    }
  };
  if (typeof params.path !== 'string') throw new OcrError('E_BAD_REQUEST', 'ocr needs "path"');
  const page = Number.isInteger(params.page) && params.page > 0 ? params.page : 1;
  // The page first: a file that cannot be read fails before the models load.
  const img = await loadPage(params.path, page, params.rendered_pixels);
  await models.load();
  overBudget();
  const boxes = await detect(models, img);
  const texts = [];
  for (const line of intoLines(boxes)) {
    const parts = [];
    for (const b of line.boxes) {
      overBudget();
      const t = await recognise(models, crop(img, b.x0, b.y0, b.x1, b.y1));
      if (t) parts.push(t);
    }
    if (parts.length) texts.push(parts.join(' '));
  }
  return { rendered_pixels: img.width * img.height, text: texts.join('\n') };
}
