// Reading the text of a page image: PaddleOCR's PP-OCRv4 detection and
// recognition models and PP-OCR's text direction classifier on ONNX Runtime.
//
//   page image -> longest side at most 960 -> DB text detection (probability
//   map thresholded, connected regions as boxes, expanded) -> the page set
//   upright (a quarter turn when its lines run down the page, a tilt of a few
//   degrees straightened, half a turn when the direction classifier finds it
//   upside down; detection again after a turn or tilt) -> each box resized
//   from the page to height 48 -> recognition (its deeper convolutions in 8
//   bits, ocr_int8.mjs) with greedy CTC decoding, spaces
//   between English words from the blank between characters -> lines top to
//   bottom, boxes left to right.
//
// PDF pages are rendered grey by the page renderer process over poppler
// (ocr_pages.mjs), at a size that shares the file's pixel budget over its
// pages, and stay grey up to the models' input; BMP files are decoded in
// JavaScript, PNG, JPEG, TIFF and WebP by libvips.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { resize, rotateQuarter, rotateSmall, grey, otsuThreshold, toPlanes } from './ocr_image.mjs';
import { PageRenderer, pdfRenderSide } from './ocr_pages.mjs';
import { simplifyModel } from './ocr_graph.mjs';
import { quantiseModel } from './ocr_int8.mjs';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));

// Detection runs on a copy of at most DET_SIDE, recognition on crops of the
// full page image.
const DET_SIDE = 960;
const DET_THRESHOLD = 0.3;
const BOX_THRESHOLD = 0.5;
const UNCLIP_RATIO = 1.6;
const MIN_BOX_SIDE = 3;
const REC_HEIGHT = 48;
// The classifier and recogniser read colours scaled to [-1, 1].
const HALF = [0.5, 0.5, 0.5];

// Milliseconds spent in each stage of reading pages since the engine started,
// by stage name, for measuring where a page's time goes (engine/tools/ocr_stages.mjs).
// Each lap() charges the time since the previous one to its stage.
export const stageTimes = new Map();
let lapStart = 0;
function lap(stage) {
  const now = performance.now();
  stageTimes.set(stage, (stageTimes.get(stage) ?? 0) + now - lapStart);
  lapStart = now;
}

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

// {width, height, data, channels?} of a binary PPM (colour) or PGM (grey)
// picture; a grey one stays grey (ocr_image.mjs).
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
  const channels = magic === 'P6' ? 3 : magic === 'P5' ? 1 : 0;
  if (!channels || !(width > 0) || !(height > 0) || max !== 255 || buf.length - pos < width * height * channels) {
    throw new OcrError('E_ENGINE', 'bad page image');
  }
  if (channels === 3) return { width, height, data: buf.subarray(pos, pos + width * height * 3) };
  return { width, height, data: buf.subarray(pos, pos + width * height), channels: 1 };
}

// The engine's one page renderer, started before the models load (see
// startPageRenderer) so that starting it does not cost the loaded engine.
const renderer = new PageRenderer();
export function startPageRenderer() {
  renderer.start();
}
export function stopPageRenderer() {
  renderer.stop();
}

async function renderPdfPage(file, page, renderedBefore, timeoutMs) {
  const side = await pdfRenderSide(renderer, file, page, PIXEL_BUDGET, renderedBefore, timeoutMs);
  let ppm;
  try {
    ppm = await renderer.render(file, page, side, timeoutMs);
  } catch (e) {
    throw new OcrError('E_ENGINE', 'page rendering failed: ' + String(e.message || e));
  }
  return parsePpm(ppm);
}

// PNG, JPEG, TIFF and WebP go through libvips (inside the sharp package: a
// scanned JPEG page decodes there in a tenth of the time JavaScript takes, a
// PNG page in a third; transparent pixels are shown on white), which checks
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
// The decoder's own byte order (alpha, blue, green, red) is the one all its
// deeper pixel formats write. Uncompressed palette pictures (1, 4 and 8 bits,
// the usual grey scan) are looked up here from the header and palette it
// read: its own palette paths leave channels at 0, or stop after the first
// row of a 4-bit picture of odd width.
function decodeBmp(bytes) {
  const bmp = require('bmp-ts').decode(bytes, { toRGBA: false });
  const { width, height } = bmp;
  const rgb = Buffer.alloc(width * height * 3);
  if (bmp.bitPP <= 8 && bmp.compression === 0 && bmp.palette) {
    const bits = bmp.bitPP;
    const stride = Math.ceil((width * bits) / 32) * 4;
    if (bmp.offset + stride * height > bytes.length) throw damaged();
    const mask = (1 << bits) - 1;
    for (let y = 0; y < height; y++) {
      const row = bmp.offset + (bmp.bottomUp ? height - 1 - y : y) * stride;
      for (let x = 0; x < width; x++) {
        const bit = x * bits;
        const index = (bytes[row + (bit >> 3)] >> (8 - bits - (bit & 7))) & mask;
        // An index past the palette reads as paper, as the decoder has it.
        const c = bmp.palette[index] ?? { red: 255, green: 255, blue: 255 };
        const k = (y * width + x) * 3;
        rgb[k] = c.red;
        rgb[k + 1] = c.green;
        rgb[k + 2] = c.blue;
      }
    }
    return { width, height, data: rgb };
  }
  for (let i = 0, j = 0; i < width * height; i++, j += 4) {
    rgb[i * 3] = bmp.data[j + 3];
    rgb[i * 3 + 1] = bmp.data[j + 2];
    rgb[i * 3 + 2] = bmp.data[j + 1];
  }
  return { width, height, data: rgb };
}

async function decodeImage(header, bytes) {
  switch (header.format) {
    case 'bmp':
      return decodeBmp(bytes);
    default:
      return decodeWithSharp(bytes);
  }
}

// One page as pixels (ocr_image.mjs). An image's header is read first: a picture over the
// pixel budget (counting the pages rendered before it) is refused before any
// decoder runs.
export async function loadPage(file, page, renderedBefore = 0, timeoutMs = 60000) {
  const ext = path.extname(file).toLowerCase();
  if (ext === '.pdf') return renderPdfPage(file, page, renderedBefore, timeoutMs);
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

// ---- models ----

// The ranges of the recogniser's tensors its 8-bit convolutions use (ocr_int8.mjs).
const REC_RANGES = path.join(here, 'ocr_rec_ranges.json');

// A model file's bytes with its graph simplified (ocr_graph.mjs) and, given
// `ranges`, its full convolutions in 8 bits (ocr_int8.mjs); a graph a rewrite
// cannot read is run as the step before left it.
function runnableModel(file, ranges = null) {
  let bytes = fs.readFileSync(file);
  try {
    bytes = simplifyModel(bytes);
    if (ranges) bytes = quantiseModel(bytes, ranges);
  } catch {
    // Left as the last step that could read it gave it.
  }
  return bytes;
}

function recRanges() {
  try {
    return JSON.parse(fs.readFileSync(REC_RANGES, 'utf8'));
  } catch {
    return null;
  }
}

export class OcrModels {
  // `int8`: the recogniser's convolutions in 8 bits where their ranges are
  // known (off to measure those ranges, engine/tools/ocr_calibrate.mjs).
  constructor(ort, modelsDir, { int8 = true } = {}) {
    this.ort = ort;
    this.int8 = int8;
    const dir = path.join(modelsDir, 'ocr');
    this.detPath = path.join(dir, 'ch_PP-OCRv4_det_infer.onnx');
    this.recPath = path.join(dir, 'ch_PP-OCRv4_rec_infer.onnx');
    this.clsPath = path.join(dir, 'ch_ppocr_mobile_v2.0_cls_infer.onnx');
    this.keysPath = path.join(dir, 'ppocr_keys_v1.txt');
  }
  async load() {
    if (this.det) return;
    for (const p of [this.detPath, this.recPath, this.keysPath]) {
      if (!fs.existsSync(p)) throw new OcrError('E_MODEL_MISSING', 'OCR model file missing: ' + path.basename(p));
    }
    // One page at a time on one core: each library worker runs its own page.
    const opts = { intraOpNumThreads: 1, interOpNumThreads: 1, graphOptimizationLevel: 'all', executionMode: 'sequential' };
    // A model file the runtime cannot load is a damaged installation, which
    // only reinstalling mends: said so in words the page shows.
    const session = async (file, ranges = null) => {
      try {
        return await this.ort.InferenceSession.create(runnableModel(file, ranges), opts);
      } catch (e) {
        if (ranges) throw e;
        const name = path.basename(file);
        process.stderr.write(JSON.stringify({ level: 'warn', msg: `${name} could not be loaded: ${String(e.message || e)}` }) + '\n');
        throw new OcrError('E_MODEL_MISSING', `AI 引擎的组件损坏了，请重新安装 AI 引擎（${name} 读不出来）`, 'err.engine.componentBroken', {});
      }
    };
    const det = await session(this.detPath);
    const ranges = this.int8 ? recRanges() : null;
    try {
      this.rec = await session(this.recPath, ranges);
    } catch (e) {
      // A runtime without the 8-bit kernels runs the float model.
      if (!ranges) throw e;
      this.rec = await session(this.recPath);
    }
    // Without the direction classifier (a models folder laid out before it
    // shipped) pages are still set straight and turned by quarters; only an
    // upside-down page stays as it is.
    this.cls = fs.existsSync(this.clsPath) ? await session(this.clsPath) : null;
    const keys = fs.readFileSync(this.keysPath, 'utf8').split('\n');
    if (keys.length && keys[keys.length - 1] === '') keys.pop();
    // Class 0 is the CTC blank; the last class is the space.
    this.classes = ['', ...keys, ' '];
    this.det = det;
  }
}

// ---- detection ----

// A line region lies level when its slope (covariance over the variance
// along x) is below this, about 1.4 degrees.
const LEVEL_SLOPE = 0.05;
// A filled band of thickness t has variance t * t / 12 across it; a region
// whose extent passes that thickness by more than this factor (plus two
// pixels) holds something beside its line.
const BAND_SLACK = 1.3;

// Each box carries the orientation of its text region: `angle` in degrees
// (0 along the x axis, positive turning clockwise on screen, within ±90) and
// `elongation`, the ratio of its long axis to its short one.
// `small` is the page scaled to the model's input (detectionInput).
async function detect(models, img, small) {
  const { width: w, height: h } = small;
  const input = new Float32Array(3 * w * h);
  toPlanes(small, [0.485, 0.456, 0.406], [0.229, 0.224, 0.225], input);
  const feeds = { [models.det.inputNames[0]]: new models.ort.Tensor('float32', input, [1, 3, h, w]) };
  lap('detection input');
  const out = await models.det.run(feeds);
  const prob = out[models.det.outputNames[0]].data;
  lap('detection model');
  // Connected regions of the thresholded map (4-neighbour flood fill).
  const seen = new Uint8Array(w * h);
  const boxes = [];
  const stack = [];
  for (let start = 0; start < w * h; start++) {
    if (seen[start] || prob[start] <= DET_THRESHOLD) continue;
    let minX = w, minY = h, maxX = 0, maxY = 0, sum = 0, n = 0;
    let sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    stack.push(start);
    seen[start] = 1;
    while (stack.length) {
      const p = stack.pop();
      const x = p % w;
      const y = (p - x) / w;
      sum += prob[p];
      n++;
      sx += x;
      sy += y;
      sxx += x * x;
      syy += y * y;
      sxy += x * y;
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
      if (x > 0 && !seen[p - 1] && prob[p - 1] > DET_THRESHOLD) (seen[p - 1] = 1), stack.push(p - 1);
      if (x < w - 1 && !seen[p + 1] && prob[p + 1] > DET_THRESHOLD) (seen[p + 1] = 1), stack.push(p + 1);
      if (y > 0 && !seen[p - w] && prob[p - w] > DET_THRESHOLD) (seen[p - w] = 1), stack.push(p - w);
      if (y < h - 1 && !seen[p + w] && prob[p + w] > DET_THRESHOLD) (seen[p + w] = 1), stack.push(p + w);
    }
    const bw = maxX - minX + 1;
    const bh = maxY - minY + 1;
    if (Math.min(bw, bh) < MIN_BOX_SIDE || sum / n < BOX_THRESHOLD) continue;
    // The region's principal axes from its second moments.
    const mx = sx / n;
    const my = sy / n;
    const cxx = sxx / n - mx * mx;
    const cyy = syy / n - my * my;
    const cxy = sxy / n - mx * my;
    const spread = Math.sqrt((cxx - cyy) * (cxx - cyy) + 4 * cxy * cxy);
    const major = (cxx + cyy + spread) / 2;
    const minor = Math.max(1e-6, (cxx + cyy - spread) / 2);
    // A level line whose region reaches well beyond the band its ink fills
    // was joined by a stroke of a neighbouring line (straightened scans
    // blur the gap between lines): its box is cut to that band, else the crop
    // holds parts of the lines beside it, squeezed, and the line's words are lost.
    if (major >= LINE_ELONGATION * LINE_ELONGATION * minor && Math.abs(cxy) < LEVEL_SLOPE * cxx) {
      const half = Math.sqrt(3 * minor);
      if (maxY - minY + 1 > 2 * half * BAND_SLACK + 2) {
        minY = Math.max(minY, Math.floor(my - half));
        maxY = Math.min(maxY, Math.ceil(my + half));
      }
    }
    const bandHeight = maxY - minY + 1;
    // The model marks a shrunken text core; grow it back as DB's unclip does.
    const d = (bw * bandHeight * UNCLIP_RATIO) / (2 * (bw + bandHeight));
    const sxBack = img.width / w;
    const syBack = img.height / h;
    boxes.push({
      x0: Math.max(0, Math.floor((minX - d) * sxBack)),
      y0: Math.max(0, Math.floor((minY - d) * syBack)),
      x1: Math.min(img.width, Math.ceil((maxX + 1 + d) * sxBack)),
      y1: Math.min(img.height, Math.ceil((maxY + 1 + d) * syBack)),
      angle: (Math.atan2(2 * cxy, cxx - cyy) * 90) / Math.PI,
      elongation: Math.sqrt(major / minor),
      weight: n,
    });
  }
  lap('detection boxes');
  return boxes;
}

// The page scaled for the detection model: longest side at most DET_SIDE,
// both sides multiples of 32.
function detectionInput(img) {
  const scale = Math.min(1, DET_SIDE / Math.max(img.width, img.height));
  const w = Math.max(32, Math.round((img.width * scale) / 32) * 32);
  const h = Math.max(32, Math.round((img.height * scale) / 32) * 32);
  return resize(img, w, h);
}

// ---- page orientation ----

// A region at least this many times longer than wide is a line of text whose
// direction can be trusted.
const LINE_ELONGATION = 4;
// Pages tilted less than this (degrees) are read as they are: a line of a
// page's width rises by less than a third of its height.
const MIN_SKEW = 0.3;
// Tilts beyond this are not a scan's skew (and not corrected).
const MAX_SKEW = 20;
// Lines the direction classifier looks at, the longest first.
const CLS_LINES = 6;
const CLS_PIECES = 2;
const CLS_HEIGHT = 48;
const CLS_WIDTH = 192;

// How the text of a page lies, from the directions of its line regions:
// {vertical} when most text runs up or down the page (a page turned a
// quarter), else {skew}: the weighted median angle of the lines in degrees.
export function pageLie(boxes) {
  const lines = boxes.filter((b) => b.elongation >= LINE_ELONGATION);
  let across = 0;
  let down = 0;
  for (const b of lines) {
    if (Math.abs(b.angle) > 45) down += b.weight;
    else across += b.weight;
  }
  if (down > across) return { vertical: true, skew: 0 };
  const flat = lines.filter((b) => Math.abs(b.angle) <= 45).sort((a, b) => a.angle - b.angle);
  let acc = 0;
  for (const b of flat) {
    acc += b.weight;
    if (acc >= across / 2) return { vertical: false, skew: b.angle };
  }
  return { vertical: false, skew: 0 };
}

// Whether the page is upside down, by the direction classifier's vote over
// pieces of its longest lines. Each piece is as long as four times the line's
// height, so it fills the classifier's 48 × 192 input undistorted (a whole
// line squeezed into it misleads the classifier).
async function upsideDown(models, img, boxes) {
  if (!models.cls) return false;
  const lines = boxes
    .filter((b) => b.x1 - b.x0 >= 2 * (b.y1 - b.y0))
    .sort((a, b) => b.x1 - b.x0 - (a.x1 - a.x0))
    .slice(0, CLS_LINES);
  const pieces = [];
  for (const b of lines) {
    const h = b.y1 - b.y0;
    const len = Math.min(b.x1 - b.x0, Math.round((h * CLS_WIDTH) / CLS_HEIGHT));
    const starts = new Set([b.x0, Math.round((b.x0 + b.x1 - len) / 2), b.x1 - len]);
    for (const x of [...starts].slice(0, CLS_PIECES)) pieces.push({ x0: x, y0: b.y0, x1: x + len, y1: b.y1 });
  }
  if (!pieces.length) return false;
  const plane = CLS_HEIGHT * CLS_WIDTH;
  const input = new Float32Array(pieces.length * 3 * plane);
  pieces.forEach((piece, k) => {
    const w = Math.max(1, Math.min(CLS_WIDTH, Math.ceil(((piece.x1 - piece.x0) * CLS_HEIGHT) / (piece.y1 - piece.y0))));
    toPlanes(resize(img, w, CLS_HEIGHT, piece), HALF, HALF, input, k, CLS_WIDTH, CLS_HEIGHT);
  });
  const feeds = { [models.cls.inputNames[0]]: new models.ort.Tensor('float32', input, [pieces.length, 3, CLS_HEIGHT, CLS_WIDTH]) };
  lap('direction input');
  const probs = (await models.cls.run(feeds))[models.cls.outputNames[0]].data;
  lap('direction model');
  let turned = 0;
  for (let k = 0; k < pieces.length; k++) if (probs[k * 2 + 1] > probs[k * 2]) turned++;
  return turned * 2 > pieces.length;
}

// The page set upright: turned a quarter when its lines run down the page,
// straightened when tilted by a few degrees, turned half when the classifier
// finds it upside down. Returns the upright image and its text boxes.
//
// The page is detected again once turned or straightened: the model marks
// lines running down the page, or tilted, less cleanly, and boxes from that
// map cut into close lines. After a quarter turn the model reads the scaled
// copy turned alike rather than the turned page scaled again: the two differ
// only by rounding (a level in a hundred thousand pixels by one), at a tenth
// of the work.
async function upright(models, img, overBudget) {
  let small = detectionInput(img);
  let boxes = await detect(models, img, small);
  let lie = pageLie(boxes);
  if (lie.vertical) {
    overBudget();
    img = rotateQuarter(img, 1);
    small = rotateQuarter(small, 1);
    lap('turns');
    boxes = await detect(models, img, small);
    lie = pageLie(boxes);
  }
  if (Math.abs(lie.skew) >= MIN_SKEW && Math.abs(lie.skew) <= MAX_SKEW) {
    overBudget();
    img = rotateSmall(img, -lie.skew);
    lap('turns');
    boxes = await detect(models, img, detectionInput(img));
  }
  overBudget();
  if (await upsideDown(models, img, boxes)) {
    const { width: w, height: h } = img;
    img = rotateQuarter(img, 2);
    boxes = boxes.map((b) => ({ ...b, x0: w - b.x1, x1: w - b.x0, y0: h - b.y1, y1: h - b.y0 }));
    lap('turns');
  }
  return { img, boxes };
}

// ---- recognition ----

// A probability above this (one half, with room for rounding) is the
// greatest of a step's classes.
const SURE = 0.5001;

const isLatin = (ch) => /^[A-Za-z0-9]$/.test(ch);
// Marks after which an English word may follow a space.
const isWordEnd = (ch) => isLatin(ch) || /^[,.;:!?)\]%'"]$/.test(ch);
const isWordStart = (ch) => isLatin(ch) || /^[(\["']$/.test(ch);
// Spaces between words are told from the gaps between letters line by line:
// the gaps (blank columns over the line's ink height) split in two groups
// where the line holds both; a gap of at least SPACE_GAP is a space where it
// does not. Letters of one word sit closer than a third of the ink height
// (their side bearings); a word space with the bearings around it is wider.
const SPACE_GAP = 0.34;
// A two-group split of a line's gaps is taken only inside these bounds.
const SPLIT_LOW = 0.24;
const SPLIT_HIGH = 0.44;
// Figures share one width, so a narrow one (a "1") stands in a wide blank:
// between two figures a space needs at least this.
const FIGURE_SPACE_GAP = 0.4;
const isDigit = (ch) => ch >= '0' && ch <= '9';

// The columns of a line image with ink in the band where the line's letters
// sit (strokes of neighbouring lines caught at its edges left out), and that
// band's height.
function inkProfile(line) {
  const levels = grey(line);
  const { width: w, height: h } = line;
  const threshold = Math.min(otsuThreshold(levels), 200);
  const rows = new Uint32Array(h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) if (levels[y * w + x] < threshold) rows[y]++;
  let most = 0;
  for (let y = 0; y < h; y++) most = Math.max(most, rows[y]);
  // The band: of the runs of rows that keep some ink, the one holding the most
  // (the edge of a neighbouring line caught in the crop is a smaller run).
  let top = 0;
  let bottom = h - 1;
  let bestInk = -1;
  for (let y = 0; y < h; ) {
    if (rows[y] <= most * 0.05) {
      y++;
      continue;
    }
    let end = y;
    let ink = 0;
    while (end < h && rows[end] > most * 0.05) ink += rows[end++];
    if (ink > bestInk) [bestInk, top, bottom] = [ink, y, end - 1];
    y = end;
  }
  const cols = new Uint16Array(w);
  for (let y = top; y <= bottom; y++) for (let x = 0; x < w; x++) if (levels[y * w + x] < threshold) cols[x]++;
  return { cols, inkHeight: bottom - top + 1 };
}

// The longest run of ink-free columns within [from, to).
function widestGap(cols, from, to) {
  let best = 0;
  let run = 0;
  for (let x = Math.max(0, from); x < Math.min(cols.length, to); x++) {
    run = cols[x] === 0 ? run + 1 : 0;
    if (run > best) best = run;
  }
  return best;
}

// The gap (over ink height) from which a gap of this line is a word space:
// the best two-group split of its gaps when one falls in bounds, else SPACE_GAP.
// The split lies anywhere between the widest gap of the lower group and the
// narrowest of the upper one; its middle is taken, moved into the bounds when
// the groups stand apart across a bound. Tightly set letters otherwise put the
// middle below SPLIT_LOW even though the word spaces stand clear above it.
export function spaceThreshold(gaps) {
  const sorted = [...gaps].sort((a, b) => a - b);
  const n = sorted.length;
  if (n < 4) return SPACE_GAP;
  const total = sorted.reduce((a, b) => a + b, 0);
  let below = 0;
  let best = -1;
  let at = 0;
  for (let i = 1; i < n; i++) {
    below += sorted[i - 1];
    const m0 = below / i;
    const m1 = (total - below) / (n - i);
    const between = i * (n - i) * (m1 - m0) * (m1 - m0);
    if (between > best) {
      best = between;
      at = i;
    }
  }
  const [lower, upper] = [sorted[at - 1], sorted[at]];
  const split = Math.min(SPLIT_HIGH, Math.max(SPLIT_LOW, (lower + upper) / 2));
  return split > lower && split <= upper ? split : SPACE_GAP;
}

// The text of the box {x0, y0, x1, y1} of the page image.
async function recognise(models, page, box) {
  const [bw, bh] = [box.x1 - box.x0, box.y1 - box.y0];
  const w = Math.max(8, Math.round((bw * REC_HEIGHT) / bh));
  const line = resize(page, w, REC_HEIGHT, box);
  const input = new Float32Array(3 * w * REC_HEIGHT);
  toPlanes(line, HALF, HALF, input);
  const feeds = { [models.rec.inputNames[0]]: new models.ort.Tensor('float32', input, [1, 3, REC_HEIGHT, w]) };
  lap('recognition input');
  const out = (await models.rec.run(feeds))[models.rec.outputNames[0]];
  lap('recognition model');
  const [, steps, classes] = out.dims;
  const probs = out.data;
  // Greedy CTC decoding, keeping where each character was seen.
  const chars = [];
  let prev = 0;
  for (let t = 0; t < steps; t++) {
    let best = 0;
    let bestP = -1;
    const row = t * classes;
    for (let k = 0; k < classes; k++) {
      if (probs[row + k] > bestP) {
        bestP = probs[row + k];
        best = k;
        // The probabilities sum to 1: a class above one half is the most likely.
        if (bestP > SURE) break;
      }
    }
    if (best !== 0 && best === prev) chars[chars.length - 1].t1 = t;
    else if (best !== 0) chars.push({ ch: models.classes[best] ?? '', t0: t, t1: t });
    prev = best;
  }
  // Spaces between English words, where the model left them out, come from
  // the blank between the two characters on the line itself.
  const column = (t) => Math.round(((t + 0.5) * w) / steps);
  const pairs = [];
  let profile = null;
  for (let i = 1; i < chars.length; i++) {
    const a = chars[i - 1].ch === ' ' && i > 1 ? chars[i - 2] : chars[i - 1];
    const b = chars[i];
    if (b.ch === ' ' || !isWordEnd(a.ch) || !isWordStart(b.ch)) continue;
    profile ??= inkProfile(line);
    const gap = widestGap(profile.cols, column((a.t0 + a.t1) / 2), column((b.t0 + b.t1) / 2)) / profile.inkHeight;
    pairs.push({ at: i, gap, spaced: chars[i - 1].ch === ' ', figures: isDigit(a.ch) && isDigit(b.ch) });
  }
  const threshold = spaceThreshold(pairs.filter((p) => !p.figures).map((p) => p.gap));
  const wide = (p) => p.gap >= (p.figures ? Math.max(threshold, FIGURE_SPACE_GAP) : threshold);
  const spaceAt = new Set(pairs.filter((p) => !p.spaced && wide(p)).map((p) => p.at));
  let text = '';
  for (let i = 0; i < chars.length; i++) {
    if (spaceAt.has(i)) text += ' ';
    text += chars[i].ch;
  }
  lap('recognition decoding');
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
  lapStart = performance.now();
  const loaded = await loadPage(params.path, page, params.rendered_pixels, budget);
  lap(path.extname(params.path).toLowerCase() === '.pdf' ? 'render' : 'decode');
  await models.load();
  lap('load models');
  overBudget();
  const { img, boxes } = await upright(models, loaded, overBudget);
  const texts = [];
  for (const line of intoLines(boxes)) {
    const parts = [];
    for (const b of line.boxes) {
      overBudget();
      const t = await recognise(models, img, b);
      if (t) parts.push(t);
    }
    if (parts.length) texts.push(parts.join(' '));
  }
  return { rendered_pixels: loaded.width * loaded.height, text: texts.join('\n') };
}
