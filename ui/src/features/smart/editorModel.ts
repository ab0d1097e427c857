// The smart-folder editor apart from its drawing: the rule it currently
// describes, the time and type choices, the checks before saving and the
// command a save sends, and the preview that waits for typing to pause.

import { EMPTY_RULE, EXT_GROUPS, NAME_MAX, nameLength, readRule, smartFolderName, splitWords, type Rule, type TimeCond } from './smartText';

export interface EditorInit {
  id?: string;
  name: string;
  color: string;
  rule: unknown;
}

export interface EditorState {
  name: string;
  color: string;
  words: string;
  onlyName: boolean;
  syn: boolean;
  exclude: string;
  exts: string[];
  sources: string[];
  time: TimeCond | null;
}

/** The days a time condition may span: at least one, at most ten years. */
export const DAYS_MIN = 1;
export const DAYS_MAX = 3650;
/** The preview waits this long after the last change before asking. */
export const PREVIEW_WAIT_MS = 300;

export function initEditor(init: EditorInit): EditorState {
  const r = readRule(init.rule);
  return {
    name: init.name ?? '', color: init.color || 'blue', words: r.words.join(' '), onlyName: r.onlyName, syn: r.syn,
    exclude: r.exclude.join(' '), exts: [...r.exts], sources: [...r.sources], time: r.time ? { ...r.time } : null,
  };
}

export function currentRule(s: EditorState): Rule {
  return {
    ...EMPTY_RULE, words: splitWords(s.words), onlyName: s.onlyName, syn: s.syn, exclude: splitWords(s.exclude),
    exts: s.exts, sources: s.sources, time: s.time,
  };
}

/** Exclusions and the two switches alone select nothing, so they are no condition. */
export function hasCondition(r: Rule): boolean {
  return r.words.length > 0 || r.exts.length > 0 || r.sources.length > 0 || r.time !== null;
}

/** A typed name cut to the longest the back end takes, counted in code points. */
export function clipName(typed: string): string {
  return nameLength(typed) <= NAME_MAX ? typed : Array.from(typed).slice(0, NAME_MAX).join('');
}

/** Typed days within 1..3650; anything not a number, or 0, is 1. */
export function clampDays(typed: string): number {
  const n = Math.trunc(Number(typed));
  if (typed.trim() === '' || !Number.isFinite(n) || n === 0) return DAYS_MIN;
  return Math.min(DAYS_MAX, Math.max(DAYS_MIN, n));
}

/** The time condition a click on an option sets, afresh even when it was already chosen. */
export function chooseTime(kind: string | null): TimeCond | null {
  if (kind === 'added_days') return { kind, days: 7 };
  if (kind === 'modified_days') return { kind, days: 30 };
  if (kind === 'this_year' || kind === 'range') return { kind };
  return null;
}

/** The count a time option's label shows. */
export function optionDays(kind: string, time: TimeCond | null): number {
  if (time?.kind === kind && typeof time.days === 'number') return time.days;
  return kind === 'added_days' ? 7 : 30;
}

/** A type chip is on when every extension of its group is in the list. */
export function extGroupOn(exts: readonly string[], group: number): boolean {
  return EXT_GROUPS[group].exts.every((e) => exts.includes(e));
}

/** An on chip takes all of its group's extensions away; an off one adds those missing. */
export function toggleExtGroup(exts: readonly string[], group: number): string[] {
  const g = EXT_GROUPS[group].exts;
  if (extGroupOn(exts, group)) return exts.filter((e) => !g.includes(e));
  return [...exts, ...g.filter((e) => !exts.includes(e))];
}

const pad = (n: number) => String(n).padStart(2, '0');

/** "YYYY-MM-DD" of a stored bound in local time, the date field's own form; empty for no bound. */
export function dateField(ms: number | undefined): string {
  if (typeof ms !== 'number' || ms <= 0) return '';
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/**
 * The bound a picked day stores: its local start for From, its very last
 * moment for To (23:59:59.999, so a file changed in the last second's
 * fraction still counts); a cleared field stores 0, no bound.
 */
export function dayBound(field: string, end: boolean): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(field);
  if (!m) return 0;
  const d = end
    ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59, 999)
    : new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 0, 0, 0, 0);
  return d.getTime();
}

interface FolderLike {
  id: string;
  name?: string;
}

export type SaveStep =
  | { error: string; args?: Record<string, unknown> }
  | { cmd: 'smart.create' | 'smart.update'; args: Record<string, unknown> };

/** The checks before saving and the command a save sends; texts through `t`. */
export function saveStep(s: EditorState, init: EditorInit, folders: readonly FolderLike[],
  t: (key: string, args?: Record<string, unknown>) => string): SaveStep {
  const trimmed = s.name.trim();
  if (trimmed === '') return { error: t('smart.ed.needName') };
  const rule = currentRule(s);
  if (!hasCondition(rule)) return { error: t('smart.ed.needCond') };
  const unchanged = init.id !== undefined && trimmed === (init.name ?? '').trim();
  if (!unchanged && folders.some((f) => f.id !== init.id && smartFolderName(f.name).trim() === trimmed)) {
    return { error: t('err.smart.smartFolderNameTaken', { name: trimmed }) };
  }
  if (init.id !== undefined) {
    return { cmd: 'smart.update', args: { id: init.id, ...(unchanged ? {} : { name: s.name }), color: s.color, rule } };
  }
  return { cmd: 'smart.create', args: { name: s.name, color: s.color, rule } };
}

export type PreviewAnswer = { ok: true; data: unknown } | { ok: false; msg: string };

/**
 * The live preview: keyed on the rule's JSON text; a rule without a condition
 * clears it at once; any other waits 300 ms of quiet, then asks once. An answer
 * for a rule no longer current, or after `stop`, is dropped.
 */
export class PreviewScheduler {
  private key = '';
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  constructor(
    private readonly ask: (rule: Rule) => Promise<PreviewAnswer>,
    private readonly show: (state: { answer: unknown | null; error: string }) => void,
    // Wrapped: the browser's timer functions refuse to run as another object's method.
    private readonly wait: (fn: () => void, ms: number) => ReturnType<typeof setTimeout> = (fn, ms) => setTimeout(fn, ms),
    private readonly cancel: (t: ReturnType<typeof setTimeout>) => void = (t) => clearTimeout(t),
  ) {}

  update(rule: Rule): void {
    const key = JSON.stringify(rule);
    if (key === this.key || this.stopped) return;
    this.key = key;
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
    if (!hasCondition(rule)) {
      this.show({ answer: null, error: '' });
      return;
    }
    this.timer = this.wait(() => {
      this.timer = null;
      void this.ask(rule).then((r) => {
        if (this.stopped || this.key !== key) return;
        this.show(r.ok ? { answer: r.data, error: '' } : { answer: null, error: r.msg });
      });
    }, PREVIEW_WAIT_MS);
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
  }
}
