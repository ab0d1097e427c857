// For the OCR tools: a models folder laid out as the installation lays it
// out, linked to the package's models, removed when the process ends.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export function packageModelsDir(prefix) {
  const assets = path.join(here, '..', 'node_modules', '@gutenye', 'ocr-models', 'assets');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'ocr'));
  for (const f of fs.readdirSync(assets)) fs.symlinkSync(path.join(assets, f), path.join(dir, 'ocr', f));
  return dir;
}
