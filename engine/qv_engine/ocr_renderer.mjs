// The page renderer: a small process the engine starts before its models are
// loaded, which runs poppler's tools for it. Starting a child from the engine
// itself, once its models fill hundreds of megabytes, marks all that memory
// copy-on-write and the next inference pays for it in page faults; starting
// them from this small process costs the engine nothing.
//
// Requests, one JSON line each on standard input:
//   {"id", "op": "render", "file", "page", "side", "timeout_ms"}
//   {"id", "op": "sizes", "file", "up_to", "timeout_ms"}
// Each is answered on standard output by one JSON line {"id", "ok", "bytes",
// "error"?, "sizes"?} followed by `bytes` bytes (the page's PPM picture for a
// render). The end of standard input ends the process.
import { createInterface } from 'node:readline';
import { renderPpm, pageSizes } from './ocr_pdf.mjs';

function answer(head, body) {
  process.stdout.write(JSON.stringify({ ...head, bytes: body ? body.length : 0 }) + '\n');
  if (body && body.length) process.stdout.write(body);
}

async function handle(req) {
  try {
    if (req.op === 'render') {
      answer({ id: req.id, ok: true }, await renderPpm(req.file, req.page, req.side, req.timeout_ms));
    } else if (req.op === 'sizes') {
      answer({ id: req.id, ok: true, sizes: await pageSizes(req.file, req.up_to, req.timeout_ms) });
    } else {
      answer({ id: req.id, ok: false, error: 'unknown request' });
    }
  } catch (e) {
    answer({ id: req.id, ok: false, error: String(e.message || e) });
  }
}

// One request at a time, in order: the engine reads one page at a time.
let chain = Promise.resolve();
const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on('line', (line) => {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    return;
  }
  chain = chain.then(() => handle(req));
});
rl.on('close', () => chain.then(() => process.exit(0)));
