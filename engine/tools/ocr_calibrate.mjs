// Measures the ranges the recognition model's 8-bit convolutions use
// (ocr_int8.mjs): reads page files through this engine's OCR, keeps every
// line handed to the recogniser, runs the float model over those lines with
// each full convolution's input and output as extra outputs, and writes the
// least and greatest value each took to qv_engine/ocr_rec_ranges.json.
//
//   node engine/tools/ocr_calibrate.mjs PAGE...
//
// Pages of Chinese, English and mixed print in the faces the library meets
// make a fair sample; text unlike any page read here (other scripts, huge
// print) may pass the ranges, where values are clipped to them. The ranges
// kept in the package come from eight pages of about 40 lines each: Chinese
// and mixed print in Noto Sans CJK SC 11, English in DejaVu Serif and DejaVu
// Sans 11, drawn by pango-view at 150 dpi, each as a PNG and as a JPEG scan
// (quality 50, grain of ±24 grey levels) — 286 lines.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { packageModelsDir } from './ocr_models.mjs';
import { fileURLToPath } from 'node:url';
import { OcrModels, ocrPage, stopPageRenderer } from '../qv_engine/ocr.mjs';
import { simplifyModel } from '../qv_engine/ocr_graph.mjs';
import { withConvOutputs } from '../qv_engine/ocr_int8.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const ort = require('onnxruntime-node');

const pages = process.argv.slice(2).map((f) => path.resolve(f));
if (!pages.length) {
  console.error('usage: ocr_calibrate.mjs PAGE...');
  process.exit(2);
}

const modelsDir = packageModelsDir('qv-ocr-calibrate-');

// The lines the recogniser is given, as the pages are read in float.
const models = new OcrModels(ort, modelsDir, { int8: false });
await models.load();
const lines = [];
const rec = models.rec;
models.rec = {
  inputNames: rec.inputNames,
  outputNames: rec.outputNames,
  run(feeds) {
    lines.push(feeds[rec.inputNames[0]]);
    return rec.run(feeds);
  },
};
for (const page of pages) await ocrPage(models, { path: page, page: 1, rendered_pixels: 0 });
stopPageRenderer();

const { bytes, names } = withConvOutputs(simplifyModel(fs.readFileSync(models.recPath)));
const session = await ort.InferenceSession.create(bytes, { intraOpNumThreads: 1, interOpNumThreads: 1, logSeverityLevel: 3 });
const ranges = Object.fromEntries(names.map((n) => [n, [0, 0]]));
for (const input of lines) {
  const out = await session.run({ [session.inputNames[0]]: input }, names);
  for (const n of names) {
    const r = ranges[n];
    for (const v of out[n].data) {
      if (v < r[0]) r[0] = v;
      if (v > r[1]) r[1] = v;
    }
  }
}
const file = path.join(here, '..', 'qv_engine', 'ocr_rec_ranges.json');
fs.writeFileSync(file, JSON.stringify(ranges, null, 1) + '\n');
console.log(`${lines.length} lines of ${pages.length} pages: ranges of ${names.length} tensors in ${file}`);
