// The AI engine program. Started by the library with
//   node main.mjs --models-dir DIR
// it writes one ready line on standard output, then answers one JSON request
// per line of standard input with one JSON reply line carrying the same id:
//   {"id","ok":true,"result":...} or {"id","ok":false,"error":{"code","message"}}.
// Standard error carries log lines {"level","msg"}. The request with the id
// "bye" (method "shutdown"), or the end of standard input, ends the program.
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import { embedAll, loadLexicon, MODEL_NAME, DIM } from './embed.mjs';
import { OcrModels, ocrPage, OcrError, startPageRenderer } from './ocr.mjs';

const require = createRequire(import.meta.url);

function log(level, msg) {
  process.stderr.write(JSON.stringify({ level, msg }) + '\n');
}

function parseArgs(argv) {
  const out = { modelsDir: '' };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--models-dir' && i + 1 < argv.length) out.modelsDir = argv[++i];
  }
  return out;
}

class EngineError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// The inference runtime is loaded on first need: the ready line must not wait for it.
let ort = null;
function runtime() {
  if (!ort) {
    try {
      ort = require('onnxruntime-node');
    } catch (e) {
      throw new EngineError('E_ENGINE', 'ONNX Runtime could not be loaded: ' + e.message);
    }
  }
  return ort;
}

function runtimeVersion() {
  const r = runtime();
  if (r.env && r.env.versions && r.env.versions.common) return r.env.versions.common;
  return require('onnxruntime-node/package.json').version;
}

const MAX_BATCH = 4096;
let ocrModels = null;
function ocr_models() {
  if (!ocrModels) ocrModels = new OcrModels(runtime(), args.modelsDir);
  return ocrModels;
}

const methods = {
  // Healthy means every model a later request needs is loaded here: a damaged
  // model file fails the check now, not every scan read afterwards.
  async health() {
    try {
      loadLexicon();
    } catch (e) {
      throw new EngineError(e.code || 'E_ENGINE', String(e.message || e));
    }
    await ocr_models().load();
    return {
      engine: 'qv_engine',
      node: process.version,
      onnxruntime: runtimeVersion(),
      embed: { model: MODEL_NAME, dim: DIM },
    };
  },
  embed(params) {
    const texts = params && params.text;
    if (!Array.isArray(texts) || !texts.every((t) => typeof t === 'string')) {
      throw new EngineError('E_BAD_REQUEST', 'embed needs "text" as a list of strings');
    }
    if (texts.length > MAX_BATCH) throw new EngineError('E_BAD_REQUEST', 'too many texts in one embed request');
    const maxTokens = Number.isInteger(params.max_tokens) && params.max_tokens > 0 ? params.max_tokens : 512;
    const kind = params.kind === 'query' ? 'query' : 'passage';
    // The beginning of the document the passages come from, when the library sends it.
    const opening = typeof params.opening === 'string' ? params.opening : '';
    try {
      return { vectors: embedAll(texts, maxTokens, kind, opening), model: MODEL_NAME };
    } catch (e) {
      throw new EngineError(e.code || 'E_ENGINE', String(e.message || e));
    }
  },
  async ocr(params) {
    return ocrPage(ocr_models(), params);
  },
};

function reply(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

async function handle(line) {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    log('warn', 'a request line that is not JSON was ignored');
    return;
  }
  if (!req || typeof req !== 'object' || typeof req.id !== 'string') return;
  if (req.method === 'shutdown') {
    process.exit(0);
  }
  const fn = Object.hasOwn(methods, req.method) ? methods[req.method] : null;
  if (!fn) {
    reply({ id: req.id, ok: false, error: { code: 'E_BAD_REQUEST', message: 'unknown method: ' + String(req.method) } });
    return;
  }
  try {
    reply({ id: req.id, ok: true, result: await fn(req.params || {}) });
  } catch (e) {
    const code = e instanceof EngineError || e instanceof OcrError ? e.code : 'E_ENGINE';
    const error = { code, message: String(e && e.message ? e.message : e) };
    if (e instanceof OcrError && e.key) Object.assign(error, { key: e.key, args: e.args || {} });
    reply({ id: req.id, ok: false, error });
  }
}

const args = parseArgs(process.argv.slice(2));
// The page renderer starts while this process is still small (see ocr_pages.mjs).
startPageRenderer();
reply({ status: 'ready', model: MODEL_NAME, models_dir: args.modelsDir });
log('info', 'engine ready');
// The lexicon takes a second or two to read: start on it at once, so the first
// embed request (queued behind this) finds it ready or nearly so.
setImmediate(() => {
  try {
    loadLexicon();
  } catch (e) {
    log('error', String(e.message || e));
  }
});
// Requests are answered one at a time, in the order they came.
const queue = [];
let busy = false;
let closed = false;
async function drain() {
  busy = true;
  while (queue.length) await handle(queue.shift());
  busy = false;
  if (closed) process.exit(0);
}
const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on('line', (line) => {
  queue.push(line);
  if (!busy) drain();
});
rl.on('close', () => {
  closed = true;
  if (!busy) process.exit(0);
});
