// Runs the browser checks one after another: run.mjs, then every step file
// (*.steps.mjs), each with its own program. Prints the sum of their counts.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = path.dirname(fileURLToPath(import.meta.url));
const files = ['run.mjs', ...fs.readdirSync(dir).filter((f) => f.endsWith('.steps.mjs')).sort()];
const total = { passed: 0, failed: 0, skipped: 0 };
for (const f of files) {
  console.log(`== ${f}`);
  const r = spawnSync(process.execPath, [path.join(dir, f)], { stdio: ['ignore', 'pipe', 'inherit'], encoding: 'utf8' });
  process.stdout.write(r.stdout ?? '');
  const lines = (r.stdout ?? '').trim().split('\n');
  const last = lines[lines.length - 1] ?? '';
  const counts = /(\d+) passed, (\d+) failed(?:, (\d+) skipped)?/.exec(last);
  if (counts) {
    total.passed += Number(counts[1]);
    total.failed += Number(counts[2]);
    total.skipped += Number(counts[3] ?? 0);
  }
  if (r.status !== 0 && (!counts || Number(counts[2]) === 0)) total.failed += 1;
}
console.log(`${total.passed} passed, ${total.failed} failed, ${total.skipped} skipped`);
process.exit(total.failed > 0 ? 1 : 0);
