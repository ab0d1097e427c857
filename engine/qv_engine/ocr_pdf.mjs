// PDF pages as images for OCR, through poppler's command-line tools: pdfinfo
// for the page sizes, pdftoppm for one page as a PPM picture. Used inside the
// page renderer process (ocr_renderer.mjs) and, when that process is gone,
// straight from the engine.
import { execFile } from 'node:child_process';

// Longest PDF output of one page (a PPM of the largest rendering plus slack).
const MAX_OUTPUT = 64 << 20;

function run(tool, args, timeoutMs) {
  return new Promise((resolve, reject) => {
    execFile(
      tool,
      args,
      { encoding: 'buffer', maxBuffer: MAX_OUTPUT, timeout: timeoutMs > 0 ? timeoutMs : 0, stdio: ['ignore', 'pipe', 'pipe'] },
      (err, stdout, stderr) => {
        if (err) reject(new Error(String((stderr && stderr.length ? stderr : err.message) || 'failed').trim()));
        else resolve(stdout);
      },
    );
  });
}

// One page as a grey PGM picture (a third of the bytes of colour, and the
// models read text as well from it), its longest side `side` pixels.
export function renderPpm(file, page, side, timeoutMs) {
  const args = ['-f', String(page), '-l', String(page), '-scale-to', String(side), '-gray', '-singlefile', file];
  return run('pdftoppm', args, timeoutMs);
}

// The page count and the sizes in points of the first `upTo` pages:
// {pages, sizes: [[w, h], ...]} (sizes[0] is page 1).
export async function pageSizes(file, upTo, timeoutMs) {
  const out = (await run('pdfinfo', ['-f', '1', '-l', String(upTo), file], timeoutMs)).toString('latin1');
  const count = /^Pages:\s+(\d+)/m.exec(out);
  const sizes = [];
  for (const m of out.matchAll(/^Page\s+(\d+) size:\s+([\d.]+) x ([\d.]+)/gm)) sizes[Number(m[1]) - 1] = [Number(m[2]), Number(m[3])];
  if (!sizes.length) {
    const one = /^Page size:\s+([\d.]+) x ([\d.]+)/m.exec(out);
    if (one) sizes[0] = [Number(one[1]), Number(one[2])];
  }
  return { pages: count ? Number(count[1]) : 0, sizes };
}
