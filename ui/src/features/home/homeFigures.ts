// The home page's derived figures: task groups by kind, the banner's
// percentage, the attention figure, the restore sentence and the last log
// line. Pure functions of snapshot parts.

export interface TaskPart {
  kind?: string;
  status?: string;
  done?: number;
  total?: number;
}

export const GROUP_KINDS = ['engine_install', 'scan', 'parse', 'ocr', 'embed'] as const;
const AI_KINDS = new Set(['engine_install', 'ocr', 'embed']);
const GROUP_KEYS: Record<string, string> = {
  engine_install: 'home.group.engineInstall', scan: 'home.group.scan', parse: 'home.group.parse', ocr: 'home.group.ocr', embed: 'home.group.embed',
};

export interface TaskGroup {
  kind: string;
  label: string;
  done: number;
  total: number;
  status: string;
  percent: number;
}

const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/**
 * One row per kind that has tasks. The status takes the first that applies:
 * running, failed, waiting for the engine, paused, queued, done. A group whose
 * tasks are all still queued reads "queued", not "done" at 0 of N.
 */
export function taskGroups(tasks: readonly TaskPart[], ai: boolean): TaskGroup[] {
  const out: TaskGroup[] = [];
  for (const kind of GROUP_KINDS) {
    if (!ai && AI_KINDS.has(kind)) continue;
    let mine = tasks.filter((t) => t.kind === kind);
    if (kind === 'engine_install') mine = mine.slice(0, 1);
    if (mine.length === 0) continue;
    const done = mine.reduce((s, t) => s + n(t.done), 0);
    const total = mine.reduce((s, t) => s + n(t.total), 0);
    const has = (st: string) => mine.some((t) => t.status === st);
    const status = has('running') ? 'running' : has('failed') ? 'failed' : has('waiting_engine') ? 'waiting_engine'
      : has('paused') ? 'paused' : has('queued') ? 'queued' : 'done';
    out.push({ kind, label: GROUP_KEYS[kind], done, total, status, percent: total > 0 ? Math.round((done / total) * 100) : 100 });
  }
  return out;
}

/** The banner's figure: never a division by zero. */
export function bannerPercent(estimate: number, keyword: number, total: number): number {
  return estimate > 0 ? Math.round((keyword / Math.max(1, total)) * 100) : 0;
}

export function attentionFigure(f: { needsOcr: number; failed: number; offline: number }, ai: boolean): number {
  return (ai ? f.needsOcr : 0) + f.failed + f.offline;
}

/** The sentence after a restart about the work that was left. */
export function restoreSentence(unfinished: number, paused: boolean, waitingScans: number,
  t: (key: string, args?: Record<string, unknown>) => string): string {
  const w = waitingScans > 0 ? t('home.restore.waiting', { n: waitingScans, count: waitingScans }) : '';
  if (unfinished <= 0) return w ? t('home.restore.allDoneWait', { w }) : t('home.restore.allDone');
  return t(paused ? 'home.restore.paused' : 'home.restore.resuming', { n: unfinished, count: unfinished, w }).trim();
}

/** At most 48 characters of a log message, with "…" when cut. */
export function logSnippet(msg: string): string {
  const cps = Array.from(msg);
  return cps.length > 48 ? `${cps.slice(0, 48).join('')}…` : msg;
}

/** A component row of the performance card: a value state (`home.perf.v.` key) or a raw text. */
export interface PerfRow {
  key: string;
  state?: string;
  text?: string;
}

/** Value states drawn in the ok colour; the others are muted. */
export const PERF_OK = new Set(['running', 'loaded', 'recognizing', 'embedding', 'idle']);

/**
 * The engine's components by its status; `stage` is the install stage text
 * (absent before the first stage is known, which reads "downloading").
 */
export function perfRows(ai: boolean, status: string | undefined, stage: string | undefined,
  rates: { ocr: number; embed: number } | null): PerfRow[] {
  if (!ai) {
    return [{ key: 'home.perf.c.rust', state: 'running' }, { key: 'home.perf.c.keyword', state: 'running' },
      { key: 'home.perf.c.ai', state: 'notIncluded' }];
  }
  const installing: PerfRow = stage ? { key: '', text: stage } : { key: '', state: 'downloading' };
  const row = (key: string, ready: string, other: string): PerfRow => {
    if (status === 'ready') return { key, state: ready };
    if (status === 'installing') return other === 'none' ? { key, state: 'none' } : { ...installing, key };
    return { key, state: other === 'none' ? 'none' : 'notInstalled' };
  };
  return [
    row('home.perf.c.python', 'running', 'stage'),
    row('home.perf.c.onnx', 'loaded', 'none'),
    row('home.perf.c.ocr', (rates?.ocr ?? 0) > 0 ? 'recognizing' : 'idle', 'stage'),
    row('home.perf.c.bge', (rates?.embed ?? 0) > 0 ? 'embedding' : 'idle', 'stage'),
  ];
}

/** The last log entry that is not plain information, or nothing. */
export function lastProblem(logs: unknown): { code: string; msg: string } | null {
  if (!Array.isArray(logs)) return null;
  for (let i = logs.length - 1; i >= 0; i -= 1) {
    const l = logs[i] as { level?: unknown; code?: unknown; msg?: unknown } | null;
    if (!l || typeof l !== 'object' || l.level === 'info') continue;
    const code = typeof l.code === 'string' && l.code !== '' ? l.code : String(l.level ?? '').toUpperCase();
    return { code, msg: logSnippet(typeof l.msg === 'string' ? l.msg : '') };
  }
  return null;
}
