// State labels, colours and library figures derived from the UI snapshot.
// Labels are catalogue keys looked up when shown, so a language change takes
// effect at the next render. Pure functions of their inputs (and the clock).

import type { GuiSnapshot } from '../bridge/snapshotStore';
import { formatDate } from '../i18n/format';

/** A text to show: a catalogue key with its arguments, or a ready text. */
export type Label = { key: string; args?: Record<string, unknown> } | { text: string };

/** The text of a label with the catalogue function of the caller. */
export function labelText(t: (key: string, args?: Record<string, unknown>) => string, l: Label | null): string {
  if (!l) return '';
  return 'text' in l ? l.text : t(l.key, l.args);
}

export interface FileLike {
  state?: string;
  hasNewFormat?: boolean;
}

export interface StateStyle {
  label: string;
  color: string;
  bg: string;
}

const GREY = '#eef0f3';

/** Indexing state of a file → label key and colours. */
export const fileStates: Record<string, StateStyle> = {
  queued: { label: 'state.file.queued', color: 'var(--c-ink-3)', bg: 'var(--c-line-2)' },
  parsing: { label: 'state.file.parsing', color: 'var(--c-primary-ink)', bg: 'var(--c-primary-soft)' },
  needs_ocr: { label: 'state.file.needsOcr', color: 'var(--c-ai)', bg: 'var(--c-ai-soft)' },
  keyword: { label: 'state.file.keyword', color: 'var(--c-ok)', bg: 'var(--c-ok-soft)' },
  semantic: { label: 'state.file.semantic', color: '#0f766e', bg: '#dcf5f1' },
  failed: { label: 'state.file.failed', color: 'var(--c-bad)', bg: 'var(--c-bad-soft)' },
  offline: { label: 'state.file.offline', color: 'var(--c-off)', bg: 'var(--c-off-soft)' },
  cloud: { label: 'state.file.cloud', color: 'var(--c-ink-3)', bg: GREY },
  legacy: { label: 'state.file.legacy', color: 'var(--c-ink-3)', bg: GREY },
  cancelled: { label: 'state.file.cancelled', color: 'var(--c-off)', bg: 'var(--c-off-soft)' },
};
const NEEDS_OCR_NO_AI: StateStyle = { label: 'state.file.needsOcrNoAi', color: 'var(--c-ink-3)', bg: GREY };

/** The label and colours of a file's state; needs_ocr follows the AI-features flag. */
export function fileStateStyle(file: FileLike, ai: boolean): StateStyle {
  const state = file.state ?? 'queued';
  if (state === 'needs_ocr' && !ai) return NEEDS_OCR_NO_AI;
  if (state === 'legacy' && file.hasNewFormat === true) return { ...fileStates.legacy, label: 'state.file.legacyHasNew' };
  return fileStates[state] ?? fileStates.queued;
}

/** Task status → label key and text colour (tasks have no background). */
export const taskStates: Record<string, { label: string; color: string }> = {
  queued: { label: 'state.task.queued', color: 'var(--c-ink-3)' },
  running: { label: 'state.task.running', color: 'var(--c-primary-ink)' },
  waiting_engine: { label: 'state.task.waitingEngine', color: 'var(--c-ai)' },
  paused: { label: 'state.task.paused', color: 'var(--c-off)' },
  done: { label: 'state.task.done', color: 'var(--c-ok)' },
  failed: { label: 'state.task.failed', color: 'var(--c-bad)' },
  cancelled: { label: 'state.task.cancelled', color: 'var(--c-off)' },
};

/** Extension → accent colour; other extensions have none. */
export const extColours: Record<string, string> = {
  pdf: '#e5484d',
  docx: '#2f6fed',
  xlsx: '#1f9d55',
  pptx: '#e07a1f',
  md: '#5b636e',
  txt: '#8a919c',
  jpg: '#8e4ec6',
  png: '#8e4ec6',
};

/** Task kinds hidden while the AI features are off. */
export const AI_TASK_KINDS: readonly string[] = ['engine_install', 'ocr', 'embed'];
/** Extensions whose contents are indexed. */
export const SUPPORTED_EXTS: readonly string[] = ['pdf', 'docx', 'xlsx', 'pptx', 'txt', 'md'];
/** Extensions announced for a later version (none at present). */
export const LATER_EXTS: readonly string[] = [];

const DAY_MS = 86_400_000;
const MINUTE_MS = 60_000;

function hhmm(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

/**
 * How long ago `at` was, as a key with arguments, or as a formatted date
 * (`text`) beyond a year. A time in the future counts as just now.
 */
export function agoText(at: number, now: number = Date.now(), lang?: string): Label {
  const elapsed = now - at;
  if (elapsed <= 0) return { key: 'state.ago.now' };
  const d = Math.floor(elapsed / DAY_MS);
  if (d <= 0) {
    const m = Math.floor(elapsed / MINUTE_MS);
    if (m < 1) return { key: 'state.ago.now' };
    if (m < 60) return { key: 'state.ago.min', args: { count: m } };
    return { key: 'state.ago.today', args: { time: hhmm(at) } };
  }
  if (d === 1) return { key: 'state.ago.yesterday', args: { time: hhmm(at) } };
  if (d < 30) return { key: 'state.ago.day', args: { count: d } };
  if (d < 365) return { key: 'state.ago.month', args: { count: Math.floor(d / 30) } };
  return { text: formatDate(at, lang) };
}

const IMAGE_EXTS = new Set(['png', 'jpg', 'jpeg', 'bmp', 'tif', 'tiff', 'webp']);

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase();
}

/** Where in a document a page number lies; null for images, which have no pages. */
export function pageLabel(name: string, n: number): Label | null {
  const ext = extensionOf(name);
  if (IMAGE_EXTS.has(ext)) return null;
  if (ext === 'xlsx') return { key: 'state.page.sheet', args: { n } };
  if (ext === 'pptx') return { key: 'state.page.slide', args: { n } };
  return { key: 'state.page.page', args: { n } };
}

/** The heading of a page-count column for files of an extension. */
export function pagesLabel(ext: string): string {
  if (ext === 'xlsx') return 'state.pages.sheet';
  if (ext === 'pptx') return 'state.pages.slide';
  return 'state.pages.page';
}

/** The same text with its first character upper-cased (English sentence starts). */
export function capitalise(text: string): string {
  return text.length === 0 ? text : text[0].toUpperCase() + text.slice(1);
}

/** The page label as the start of a sentence ("Page 3"). */
export function pageLabelCapitalised(t: (key: string, args?: Record<string, unknown>) => string, name: string, n: number): string {
  return capitalise(labelText(t, pageLabel(name, n)));
}

export interface LibraryFigures {
  total: number;
  keyword: number;
  semantic: number;
  needsOcr: number;
  offline: number;
  cloud: number;
  legacy: number;
  queued: number;
  failed: number;
  retrying: number;
  scanning: boolean;
  discovered: number;
  estimate: number;
  running: number;
  waiting: number;
  failedTasks: number;
}

interface Summary {
  total?: number;
  keyword?: number;
  semantic?: number;
  needsOcr?: number;
  failed?: number;
  retrying?: number;
  offline?: number;
  cloud?: number;
  legacy?: number;
  queued?: number;
}

export interface TaskLike {
  id?: string;
  kind?: string;
  status?: string;
  done?: number;
  total?: number;
  cancelled?: number;
}

/** Task states whose files are still to be worked on. */
const WAITING_TASK = new Set(['queued', 'running', 'paused']);

/**
 * Files whose embedding is still to run: the embedding tasks' files neither
 * finished nor cancelled. A file in state "keyword" is not one by itself: a
 * text that gave no passage (a scan whose page held no readable text) stays
 * there with its embedding done, and no work is left for it.
 */
export function embedWaiting(tasks: readonly TaskLike[]): number {
  return tasks
    .filter((t) => t.kind === 'embed' && WAITING_TASK.has(t.status ?? ''))
    .reduce((sum, t) => sum + Math.max(0, num(t.total) - num(t.done) - num(t.cancelled)), 0);
}

interface SourceLike {
  status?: string;
  discovered?: number;
  total?: number;
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function snapTasks(snap: GuiSnapshot | undefined): TaskLike[] {
  return Array.isArray(snap?.tasks) ? (snap.tasks as TaskLike[]) : [];
}

/** The library totals the bars, the dock, the areas and the home page show. */
export function libraryFigures(snap: GuiSnapshot | undefined): LibraryFigures {
  const fs = (snap?.fileSummary ?? {}) as Summary;
  const sources = (Array.isArray(snap?.sources) ? snap.sources : []) as SourceLike[];
  const tasks = snapTasks(snap);
  const countTasks = (status: string) => tasks.filter((t) => t.status === status).length;
  return {
    total: num(fs.total),
    keyword: num(fs.keyword) + num(fs.semantic),
    semantic: num(fs.semantic),
    needsOcr: num(fs.needsOcr),
    offline: num(fs.offline),
    cloud: num(fs.cloud),
    legacy: num(fs.legacy),
    queued: num(fs.queued),
    failed: num(fs.failed),
    retrying: num(fs.retrying),
    scanning: sources.some((s) => s.status === 'scanning'),
    discovered: sources.reduce((a, s) => a + num(s.discovered), 0),
    estimate: sources.reduce((a, s) => a + Math.max(num(s.total), num(s.discovered)), 0),
    running: countTasks('running'),
    waiting: countTasks('waiting_engine'),
    failedTasks: countTasks('failed'),
  };
}

/** The files sorted newest modified first, the first `n`. */
export function recentByModified<T extends { modifiedAt?: number }>(files: readonly T[] | undefined, n = 8): T[] {
  return [...(files ?? [])].sort((a, b) => num(b.modifiedAt) - num(a.modifiedAt)).slice(0, n);
}

export interface PerfFigures {
  cpu: number | null;
  memCore: number | null;
  memEngine: number | null;
  rate: { parse: number; ocr: number; embed: number } | null;
  queue: { parsing: number; ocr: number; ocrWaitingEngine: number; embed: number; uploading: number };
  dbMB: number | null;
  vectors: number | null;
  /** Catalogue key of the engine process state, or a text from the sample. */
  engineProc: Label | null;
  real: boolean;
}

const PROC_WORDS: Record<string, string> = {
  running: 'state.proc.running',
  idle: 'state.proc.idle',
  stopped: 'state.proc.stopped',
};

/** A figure as shown: "—" when it was not measured. */
export function figureText(v: number | null | undefined, format: (n: number) => string = String): string {
  return v === null || v === undefined ? '—' : format(v);
}

/**
 * The performance panel's figures. The queue part always comes from the
 * snapshot. Everything else is shown only when measured: without a sample the
 * measured figures are absent (shown as "—"), never made up.
 */
export function perfFigures(snap: GuiSnapshot | undefined): PerfFigures {
  const fs = (snap?.fileSummary ?? {}) as Summary;
  const ready = (snap?.engine as { status?: string } | undefined)?.status === 'ready';
  const copies = (snap?.copySummary ?? {}) as { pending?: number };
  const queue = {
    parsing: num(fs.queued),
    ocr: ready ? num(fs.needsOcr) : 0,
    ocrWaitingEngine: ready ? 0 : num(fs.needsOcr),
    embed: ready ? embedWaiting(snapTasks(snap)) : 0,
    uploading: num(copies.pending),
  };
  const perf = snap?.perf as
    | { cpu?: number; memCore?: number; memEngine?: number; dbMb?: number; vectors?: number;
        rate?: { parse?: number; ocr?: number; embed?: number }; engineProc?: string; engineState?: string }
    | null
    | undefined;
  if (!perf || typeof perf !== 'object') {
    return { cpu: null, memCore: null, memEngine: null, rate: null, queue, dbMB: null, vectors: null, engineProc: null, real: false };
  }
  const word = perf.engineState ? PROC_WORDS[perf.engineState] : undefined;
  return {
    cpu: num(perf.cpu),
    memCore: num(perf.memCore),
    memEngine: num(perf.memEngine),
    rate: { parse: num(perf.rate?.parse), ocr: num(perf.rate?.ocr), embed: num(perf.rate?.embed) },
    queue,
    dbMB: num(perf.dbMb),
    vectors: num(perf.vectors),
    engineProc: word ? { key: word } : { text: perf.engineProc ?? '' },
    real: true,
  };
}
