#!/usr/bin/env node
// A scripted stand-in for the AI engine, started by the engine tests in place
// of the runtime. It reads `scenario.json` from the folder after --models-dir:
//   first_line   the first output line (default {"status":"ready"}); null writes none
//   start_delay_ms, exit_after_first (exit code after the first line)
//   stderr       lines written to standard error after the first line
//   ignore_bye   keep running after the shutdown request
//   methods      {method: [action, ...]}: the n-th request of that method in the
//                whole test (counted across processes in calls.log) takes action
//                n, the last one repeating. An action: {delay_ms, lines, exit}
//                where lines are raw output lines with $ID replaced by the id,
//                default one success reply. "health" defaults to an echo of
//                argv, folder, environment and niceness; "embed" to vectors of
//                `embed_dim` (default 4): the first entry of `vector_for` whose
//                key the text contains, else [1, 0, ...]; `embed_short_by`
//                leaves that many vectors off each answer.
// Every start appends its pid to starts.log, every request its line to calls.log.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

const dirIdx = process.argv.indexOf('--models-dir');
const dir = dirIdx > 0 ? process.argv[dirIdx + 1] : '.';
const scenario = JSON.parse(fs.readFileSync(path.join(dir, 'scenario.json'), 'utf8'));
fs.appendFileSync(path.join(dir, 'starts.log'), process.pid + '\n');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const out = (line) => process.stdout.write(line + '\n');

function callsOf(method) {
  let text = '';
  try {
    text = fs.readFileSync(path.join(dir, 'calls.log'), 'utf8');
  } catch {}
  return text.split('\n').filter((l) => l && JSON.parse(l).method === method).length;
}

async function main() {
  if (scenario.start_delay_ms) await sleep(scenario.start_delay_ms);
  const first = 'first_line' in scenario ? scenario.first_line : '{"status":"ready"}';
  if (first !== null) out(first);
  for (const l of scenario.stderr || []) process.stderr.write(l + '\n');
  if ('exit_after_first' in scenario) process.exit(scenario.exit_after_first);
  const queue = [];
  let busy = false;
  const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
  rl.on('close', () => {
    if (!scenario.ignore_bye) process.exit(0);
  });
  rl.on('line', (line) => {
    queue.push(line);
    if (!busy) drain();
  });
  async function drain() {
    busy = true;
    while (queue.length) await serve(queue.shift());
    busy = false;
  }
  async function serve(line) {
    const req = JSON.parse(line);
    if (req.method === 'shutdown') {
      if (!scenario.ignore_bye) process.exit(0);
      return;
    }
    const n = callsOf(req.method);
    fs.appendFileSync(path.join(dir, 'calls.log'), line + '\n');
    const actions = (scenario.methods || {})[req.method] || [];
    const act = actions.length ? actions[Math.min(n, actions.length - 1)] : {};
    if (act.delay_ms) await sleep(act.delay_ms);
    let lines = act.lines;
    if (!lines) {
      let result = { echo: req.params };
      if (req.method === 'health') {
        result = { argv: process.argv, cwd: process.cwd(), env: process.env, nice: os.getPriority(), request: req };
      } else if (req.method === 'embed' && Array.isArray(req.params.text)) {
        const dim = scenario.embed_dim || 4;
        const vectors = req.params.text.map((t) => {
          for (const [k, v] of Object.entries(scenario.vector_for || {})) if (t.includes(k)) return v;
          return Array.from({ length: dim }, (_, i) => (i === 0 ? 1 : 0));
        });
        result = { vectors: vectors.slice(0, vectors.length - (scenario.embed_short_by || 0)) };
      }
      lines = [JSON.stringify({ id: '$ID', ok: true, result })];
    }
    for (const l of lines) out(l.split('$ID').join(req.id));
    if ('exit' in act) process.exit(act.exit);
  }
}
main();
