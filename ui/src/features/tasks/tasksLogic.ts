// What the task center derives from the snapshot: one progress row per task
// kind, what a row's cancel control offers, the failed-files list read page by
// page, the log rows that pass the filter, the navigation's log jump and the
// CPU sparkline. Pure functions, apart from the list reader's command calls.

import type { CmdResult } from '../../helpers/commands';
import { AI_TASK_KINDS } from '../../helpers/labels';

export interface TaskItem {
  id: string;
  kind: string;
  title?: string;
  titleKey?: string;
  titleArgs?: Record<string, unknown>;
  status: string;
  done: number;
  total: number;
  failed: number;
  cancelled: number;
  note?: string;
  noteKey?: string;
  noteArgs?: Record<string, unknown>;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function readTasks(v: unknown, ai: boolean): TaskItem[] {
  return (Array.isArray(v) ? v : [])
    .filter((x): x is TaskItem => typeof (x as TaskItem)?.id === 'string' && typeof (x as TaskItem)?.kind === 'string')
    .map((x) => ({ ...x, done: num(x.done), total: num(x.total), failed: num(x.failed), cancelled: num(x.cancelled) }))
    .filter((x) => ai || !AI_TASK_KINDS.includes(x.kind));
}

export const ACTIVE: readonly string[] = ['queued', 'running', 'waiting_engine', 'paused'];
/** Kinds in the order the progress card lists them. */
export const KIND_ORDER: readonly string[] = ['engine_install', 'copy', 'mail_favorite', 'reindex', 'scan', 'parse', 'ocr', 'embed'];
const STATUS_ORDER: readonly string[] = ['running', 'queued', 'waiting_engine', 'paused', 'cancelled', 'failed'];

export interface ProgressRow {
  kind: string;
  tasks: TaskItem[];
  done: number;
  total: number;
  status: string;
}

/** One row per kind that has tasks; only the first engine installation counts. */
export function progressRows(tasks: readonly TaskItem[]): ProgressRow[] {
  const rows: ProgressRow[] = [];
  for (const kind of KIND_ORDER) {
    let of = tasks.filter((t) => t.kind === kind);
    if (kind === 'engine_install') of = of.slice(0, 1);
    if (of.length === 0) continue;
    const status = STATUS_ORDER.find((s) => of.some((t) => t.status === s)) ?? 'done';
    rows.push({ kind, tasks: of, done: of.reduce((a, t) => a + t.done, 0), total: of.reduce((a, t) => a + t.total, 0), status });
  }
  return rows;
}

/** The status shown: a running task counts as paused while everything is paused. */
export const shownStatus = (status: string, paused: boolean) => (status === 'running' && paused ? 'paused' : status);

export const COPY_TITLE = '保存副本 → ';

/** The count column: a percentage for the engine installation, else done / total. */
export function countText(kind: string, done: number, total: number, format: (n: number) => string): string {
  if (kind === 'engine_install') return `${total > 0 ? Math.round((done / total) * 100) : 0}%`;
  return `${format(done)} / ${format(total)}`;
}

export type CancelPlan =
  | { kind: 'mail' }
  | { kind: 'cancel'; ids: string[] }
  | { kind: 'restart'; ids: string[] }
  | { kind: 'none' };

/**
 * What a cancel control offers for some tasks: mail saving has its own card;
 * the engine installation and the wait for OCR can be neither cancelled nor
 * restarted; otherwise cancel what is active, else restart what was cancelled.
 */
export function cancelPlan(tasks: readonly TaskItem[]): CancelPlan {
  if (tasks.some((t) => t.kind === 'mail_favorite')) return { kind: 'mail' };
  const eligible = tasks.filter((t) => t.kind !== 'engine_install' && t.id !== 'ocr_wait');
  const cancel = eligible.filter((t) => ACTIVE.includes(t.status)).map((t) => t.id);
  if (cancel.length > 0) return { kind: 'cancel', ids: cancel };
  const restart = eligible.filter((t) => !ACTIVE.includes(t.status) && t.cancelled > 0).map((t) => t.id);
  return restart.length > 0 ? { kind: 'restart', ids: restart } : { kind: 'none' };
}

export interface FailedItem {
  id: string;
  name?: string;
  ext?: string;
  path?: string;
  error?: string;
  errorKey?: string;
  errorArgs?: Record<string, unknown>;
  errCode?: string;
  retries?: number;
}

/** Files per page of the failed list, and the step of "show more". */
export const FAILED_PAGE = 100;

export interface FailedRead {
  items: FailedItem[];
  hasMore: boolean;
  window: number;
}

/**
 * Reads failed files from offset 0 until the window (one page more when the
 * user asked for more) is reached, a page is empty or the list has no more.
 * Without failed files nothing is read. Repeated ids (a file moving between
 * pages while reading) are kept once, where first seen.
 */
export async function readFailed(failed: number, window: number, more: boolean,
  list: (args: Record<string, unknown>) => Promise<CmdResult>): Promise<CmdResult<FailedRead>> {
  if (!(failed > 0)) return { ok: true, data: { items: [], hasMore: false, window } };
  const target = window + (more ? FAILED_PAGE : 0);
  const all: FailedItem[] = [];
  let offset = 0;
  let hasMore = false;
  for (;;) {
    const r = await list({ limit: FAILED_PAGE, offset, stateFilter: 'failed' });
    if (!r.ok) return r;
    const page = r.data as { items?: unknown; offset?: unknown; hasMore?: unknown } | null;
    const items = (Array.isArray(page?.items) ? page.items : []).filter((x): x is FailedItem => typeof (x as FailedItem)?.id === 'string');
    hasMore = page?.hasMore === true;
    all.push(...items);
    offset = num(page?.offset) + items.length;
    if (items.length === 0 || !hasMore || offset >= target) break;
  }
  const seen = new Set<string>();
  const items = all.filter((x) => (seen.has(x.id) ? false : (seen.add(x.id), true)));
  return { ok: true, data: { items, hasMore, window: Math.max(FAILED_PAGE, offset) } };
}

export type LogFilter = 'all' | 'warn' | 'error';

export interface LogEntry {
  at: number;
  level: string;
  src: string;
  code: string;
  msg: string;
}

/** Rows the log list shows at most, whatever the snapshot holds. */
export const LOG_ROWS = 120;

/** Newest first, those that pass the filter, the first 120. */
export function logRows(entries: readonly LogEntry[], filter: LogFilter): LogEntry[] {
  const pass = (e: LogEntry) => filter === 'all' || (filter === 'warn' ? e.level !== 'info' : e.level === 'error');
  const out: LogEntry[] = [];
  for (let i = entries.length - 1; i >= 0 && out.length < LOG_ROWS; i -= 1) if (pass(entries[i])) out.push(entries[i]);
  return out;
}

/**
 * The log jump a navigation context asks for with "日志：WORD". A filter name
 * sets that filter and focuses nothing (the admin area sends "日志：all");
 * any other word is an error code, shown among warnings and errors.
 */
export function logJump(detail: unknown): { filter: LogFilter; code: string | null } | null {
  if (typeof detail !== 'string') return null;
  const m = /日志：(\w+)/u.exec(detail);
  if (!m) return null;
  const w = m[1];
  if (w === 'all' || w === 'warn' || w === 'error') return { filter: w, code: null };
  return { filter: 'warn', code: w };
}

/** Two-digit local hours, minutes and seconds. */
export function clockText(at: number): string {
  const d = new Date(at);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

export const SPARK_W = 220;
export const SPARK_H = 40;
/** CPU samples the sparkline keeps. */
export const SPARK_KEEP = 40;

/** The polyline points of a CPU history (percent), oldest at x 0. */
export function sparkPoints(values: readonly number[]): [number, number][] {
  const k = Math.max(2, values.length);
  return values.map((v, i) => [(i / (k - 1)) * SPARK_W, SPARK_H - (v / 100) * SPARK_H]);
}
