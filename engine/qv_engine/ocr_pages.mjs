// PDF pages for OCR: the engine's side of the page renderer process, and the
// share of the file's pixel budget each page gets.
//
// The renderer is the package's own program over poppler (bin/qv-page-render,
// built from page_render/), which keeps poppler loaded between pages; where it
// is not built, ocr_renderer.mjs, which runs poppler's tools for each request.
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { renderPpm, pageSizes } from './ocr_pdf.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// The library reads at most this many pages of a file and stops once the
// pages together passed the pixel budget.
export const MAX_PAGES = 50;
// A page is rendered with its longest side at most this: 150 dpi for A4, where
// the print of a scan is read nearly without fault (at 1,200 one English word
// in ten suffers); larger costs rendering time for little gain.
export const MAX_RENDER_SIDE = 1754;
// The side used when the page sizes cannot be read.
export const FALLBACK_RENDER_SIDE = 1200;

// The renderer program built into the package, when there is one.
export const RENDER_PROGRAM = path.join(here, '..', 'bin', 'qv-page-render');
// A renderer that died (a page that crashed poppler) is started again for the
// next request, up to this many times in a row without a page served between;
// after that every request is served by running the tools from the engine.
const MAX_RESTARTS = 3;

// Client of one renderer process. Requests run one at a time; when the process
// is gone for good every request is served by running the tools from here
// instead. `program` names the renderer program (null: ocr_renderer.mjs).
export class PageRenderer {
  constructor(program = fs.existsSync(RENDER_PROGRAM) ? RENDER_PROGRAM : null) {
    this.program = program;
    this.child = null;
    this.dead = false;
    this.restarts = 0;
    this.nextId = 1;
    this.waiting = new Map();
    this.pieces = [];
    this.received = 0;
    this.head = null;
  }

  start() {
    if (this.child || this.dead) return;
    let child;
    try {
      const [cmd, args] = this.program ? [this.program, []] : [process.execPath, [path.join(here, 'ocr_renderer.mjs')]];
      child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'ignore'] });
    } catch {
      this.dead = true;
      return;
    }
    this.child = child;
    child.stdout.on('data', (d) => this.onData(d));
    child.stdin.on('error', () => {});
    const gone = () => this.onGone(child);
    child.on('error', gone);
    child.on('exit', gone);
    // Its output closing is the first sign of its end (its exit is reported
    // later, and not at all once nothing else keeps the event loop alive).
    child.stdout.on('close', gone);
    // An idle renderer does not keep the engine's event loop alive; a request
    // in flight does (hold()).
    child.unref();
    child.stdin.unref();
    child.stdout.unref();
  }

  onGone(child) {
    if (this.dead || this.child !== child) return;
    this.child = null;
    this.pieces = [];
    this.received = 0;
    this.head = null;
    if (++this.restarts > MAX_RESTARTS) this.dead = true;
    for (const { reject } of this.waiting.values()) reject(new RendererGone());
    this.waiting.clear();
  }

  // Replies arrive in pieces of a pipe's size while a page picture takes
  // megabytes: the pieces are kept apart and joined once per reply.
  onData(d) {
    this.pieces.push(d);
    this.received += d.length;
    for (;;) {
      if (!this.head) {
        const joined = this.take(this.received);
        const nl = joined.indexOf(0x0a);
        this.pieces = [joined];
        if (nl < 0) return;
        try {
          this.head = JSON.parse(joined.toString('utf8', 0, nl));
        } catch {
          this.child?.kill('SIGKILL');
          return;
        }
        this.pieces = [joined.subarray(nl + 1)];
        this.received = joined.length - nl - 1;
      }
      const need = this.head.bytes || 0;
      if (this.received < need) return;
      const all = this.take(this.received);
      const body = all.subarray(0, need);
      this.pieces = [all.subarray(need)];
      this.received = all.length - need;
      const head = this.head;
      this.head = null;
      const w = this.waiting.get(head.id);
      if (w) {
        this.waiting.delete(head.id);
        clearTimeout(w.timer);
        if (!this.waiting.size) this.child?.stdout.unref();
        this.restarts = 0;
        if (head.ok) w.resolve({ head, body });
        else w.reject(new Error(head.error || 'failed'));
      }
      if (!this.received) return;
    }
  }

  take(n) {
    return this.pieces.length === 1 ? this.pieces[0] : Buffer.concat(this.pieces, n);
  }

  // The request's line: JSON for ocr_renderer.mjs; for the program the words
  // "<id> render <page> <side> <path>" or "<id> sizes <up_to> <path>", the
  // path in hexadecimal.
  line(req, id) {
    if (!this.program) return JSON.stringify({ ...req, id }) + '\n';
    const file = Buffer.from(req.file, 'utf8').toString('hex');
    const words = req.op === 'render' ? [req.page, req.side] : [req.up_to];
    return [id, req.op, ...words.map((n) => Math.trunc(Number(n)) || 0), file].join(' ') + '\n';
  }

  // The program renders within itself, so the time limit is kept here: past
  // it the program is ended (and started again for the next request).
  request(req) {
    this.start();
    if (this.dead || !this.child) return Promise.reject(new RendererGone());
    if (this.program && (req.file.includes('\0') || !req.file)) return Promise.reject(new Error('bad file name'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const child = this.child;
      const timer =
        this.program && req.timeout_ms > 0
          ? setTimeout(() => {
              this.waiting.delete(id);
              reject(new Error('timed out'));
              child.kill('SIGKILL');
            }, req.timeout_ms)
          : null;
      timer?.unref();
      this.waiting.set(id, { resolve, reject, timer });
      child.stdout.ref();
      child.stdin.write(this.line(req, id));
    });
  }

  async render(file, page, side, timeoutMs) {
    try {
      return (await this.request({ op: 'render', file, page, side, timeout_ms: timeoutMs })).body;
    } catch (e) {
      if (!(e instanceof RendererGone)) throw e;
      return renderPpm(file, page, side, timeoutMs);
    }
  }

  async sizes(file, timeoutMs) {
    try {
      return (await this.request({ op: 'sizes', file, up_to: MAX_PAGES, timeout_ms: timeoutMs })).head.sizes;
    } catch (e) {
      if (!(e instanceof RendererGone)) throw e;
      return pageSizes(file, MAX_PAGES, timeoutMs);
    }
  }

  // Ends the process (tests; the engine's own end closes its pipe).
  stop() {
    if (this.child) this.child.kill('SIGKILL');
  }
}

class RendererGone extends Error {}

// The longest side to render a page of `size` points at: the pixels left in
// the file's budget shared out evenly over the pages still to read, at most
// MAX_RENDER_SIDE.
export function renderSide(size, page, pageCount, budget, renderedBefore) {
  if (!size || !(size[0] > 0) || !(size[1] > 0)) return FALLBACK_RENDER_SIDE;
  const pagesLeft = Math.max(1, Math.min(pageCount || page, MAX_PAGES) - page + 1);
  const share = Math.max(0, budget - Math.max(0, renderedBefore || 0)) / pagesLeft;
  const long = Math.max(size[0], size[1]);
  const short = Math.min(size[0], size[1]);
  const side = Math.floor(Math.sqrt((share * long) / short));
  return Math.max(1, Math.min(MAX_RENDER_SIDE, side));
}

// The page sizes of the files read lately, so a file's pages ask once.
const sizeCache = new Map();
const SIZE_CACHE_FILES = 8;

export async function pdfRenderSide(renderer, file, page, budget, renderedBefore, timeoutMs) {
  let info = sizeCache.get(file);
  // Page 1 starts a new reading of the file, which may have changed since.
  if (!info || page === 1) {
    try {
      info = await renderer.sizes(file, timeoutMs);
    } catch {
      info = { pages: 0, sizes: [] };
    }
    sizeCache.delete(file);
    sizeCache.set(file, info);
    if (sizeCache.size > SIZE_CACHE_FILES) sizeCache.delete(sizeCache.keys().next().value);
  }
  return renderSide(info.sizes[page - 1], page, info.pages, budget, renderedBefore);
}
