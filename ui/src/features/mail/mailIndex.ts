// The mail index layer under every mail-index view: wrappers of its commands
// with their reply checks, the batched reindex loop, the derived status of one
// mail source, and the subscriptions that reload a mounted view when the
// library's change mark moves in the pushed state, or at the page-wide change
// signal that makes every mounted view reload at once after an action. A
// reload answering what the view already shows changes nothing on screen.

import { useCallback, useEffect, useRef, useState } from 'react';
import { callResult, pageDeps, type CmdResult, type HelperDeps } from '../../helpers/commands';
import { markArrival, perfMark } from '../../helpers/perfMark';
import { onLibraryChange } from '../../helpers/libraryChange';
import { shareEqual } from './mailState';

export interface MailSourceView {
  id: string;
  accountId: string;
  subject: string;
  fromAddr: string;
  at: number;
  legacySavedPath: string | null;
  deleted: boolean;
  connected: boolean;
  originalAvailable: boolean;
}

export interface MailTargetView {
  id: string;
  sourceId: string;
  kind: 'body' | 'attachment';
  partId: string;
  label: string;
  ext: string;
  state: string;
  error: string | null;
  pages: number;
  preview: string | null;
}

export interface MailCopyView {
  id: string;
  sourceId: string;
  locationId: string;
  status: string;
  progress: number;
  completedParts: string[];
  pendingParts: string[];
  destPath: string | null;
  error: string | null;
}

export interface MailIndexSummary {
  sources: number;
  targets: number;
  searchable: number;
  needsOcr: number;
  copies: number;
  totalCopies: number;
}

export interface MailIndexStateView {
  mode: 'index_only';
  sources: MailSourceView[];
  targets: MailTargetView[];
  copies: MailCopyView[];
  total: number;
  summary: MailIndexSummary;
  selected?: { source: MailSourceView; targets: MailTargetView[]; copies: MailCopyView[] } | null;
}

export interface ReindexResult {
  reindexed: number;
  downloaded: boolean;
  processed: number;
  total: number;
  hasMore: boolean;
  held: number;
  skippedDeleted: number;
}

/** The window event after which every mounted mail-index view reloads. */
export const MAILB_CHANGED = 'mail-b-changed';
/** Sources on one page of the list; the core refuses more. */
export const MAILB_PAGE = 100;

/** True for a reply the views can show. */
export function isMailIndexState(v: unknown): v is MailIndexStateView {
  if (v === null || typeof v !== 'object') return false;
  const s = v as Record<string, unknown>;
  return Array.isArray(s.sources) && Array.isArray(s.targets) && Array.isArray(s.copies) && s.summary !== undefined
    && s.summary !== null && typeof s.total === 'number' && s.mode === 'index_only';
}

export interface ListQuery {
  offset?: number;
  limit?: number;
  sourceId?: string;
  taskView?: boolean;
}

/** The list arguments as sent: offset 0 or more, limit 1..100, the rest only when given. */
export function listArgs(q: ListQuery): Record<string, unknown> {
  const off = Number.isFinite(q.offset) ? Math.floor(q.offset as number) : 0;
  const lim = Number.isFinite(q.limit) ? Math.floor(q.limit as number) : MAILB_PAGE;
  const args: Record<string, unknown> = { offset: Math.max(0, off), limit: Math.min(MAILB_PAGE, Math.max(1, lim)) };
  if (q.sourceId) args.sourceId = q.sourceId;
  if (q.taskView === true) args.taskView = true;
  return args;
}

async function checkedState(cmd: string, args: Record<string, unknown>, d: HelperDeps): Promise<CmdResult<MailIndexStateView>> {
  const r = await callResult(cmd, args, d);
  if (!r.ok) return r;
  return isMailIndexState(r.data) ? { ok: true, data: r.data } : { ok: false, msg: d.t('mailb.err.incomplete') };
}

export const mailIndexState = (q: ListQuery, d: HelperDeps = pageDeps) => checkedState('mail.b_state', listArgs(q), d);
export const mailIndexDetail = (sourceId: string, d: HelperDeps = pageDeps) => checkedState('mail.b_detail', { sourceId }, d);
export const deleteMailIndex = (sourceId: string, d: HelperDeps = pageDeps) => callResult('mail.b_delete_index', { sourceId }, d);
export const saveMailCopy = (sourceId: string, locationId: string, d: HelperDeps = pageDeps) =>
  callResult('mail.b_favorite', { sourceId, locationId }, d);
export const cancelMailCopy = (copyId: string, d: HelperDeps = pageDeps) => callResult('mail.b_cancel_favorite', { copyId }, d);
export const retryMailCopy = (copyId: string, d: HelperDeps = pageDeps) => callResult('mail.b_retry_favorite', { copyId }, d);
export const openMailCopy = (copyId: string, d: HelperDeps = pageDeps) => callResult('mail.b_open_copy', { copyId }, d);
export const findSourceOriginal = (sourceId: string, d: HelperDeps = pageDeps) => callResult('mail.open_original', { sourceId }, d);

function wholeCount(v: unknown): number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : 0;
}

/** Reindexes one source in one batch, or every source batch by batch; the counts are summed. */
export async function reindexMail(sourceId?: string, d: HelperDeps = pageDeps): Promise<CmdResult<ReindexResult>> {
  const sum: ReindexResult = { reindexed: 0, downloaded: false, processed: 0, total: 0, hasMore: false, held: 0, skippedDeleted: 0 };
  let offset = 0;
  for (let first = true; ; first = false) {
    const args = sourceId ? { sourceId } : first ? {} : { offset, limit: MAILB_PAGE };
    const r = await callResult('mail.b_reindex', args, d);
    if (!r.ok) return r;
    const b = r.data as Partial<ReindexResult> | null | undefined;
    // A batch that reports more to come but handled nothing would send the loop round for ever.
    if (!b || typeof b !== 'object' || typeof b.processed !== 'number' || !Number.isInteger(b.processed) || b.processed < 0
      || (b.hasMore === true && b.processed === 0)) {
      return { ok: false, msg: d.t('mailb.err.batch') };
    }
    sum.reindexed += wholeCount(b.reindexed);
    sum.processed += b.processed;
    sum.held += wholeCount(b.held);
    sum.skippedDeleted += wholeCount(b.skippedDeleted);
    sum.downloaded ||= b.downloaded === true;
    sum.total = wholeCount(b.total);
    sum.hasMore = b.hasMore === true;
    offset += b.processed;
    if (sourceId || !sum.hasMore) return { ok: true, data: sum };
  }
}

export type MailSourceStatus = 'historical' | 'favorited' | 'deleted' | 'indexOnly';

/** The status a source reads as, from its targets and copies. */
export function mailSourceStatus(s: MailSourceView, targets: readonly MailTargetView[], copies: readonly MailCopyView[]): MailSourceStatus {
  const mine = <T extends { sourceId: string }>(l: readonly T[]) => l.filter((x) => x.sourceId === s.id);
  const c = mine(copies);
  const t = mine(targets);
  if (c.some((x) => x.status === 'historical') || s.legacySavedPath) return 'historical';
  if (c.some((x) => x.status === 'complete')) return 'favorited';
  if (s.deleted || (t.length > 0 && t.every((x) => x.state === 'deleted'))) return 'deleted';
  return 'indexOnly';
}

/** The status of every source of a reply, by source id; each source's targets and copies are looked at once. */
export function mailSourceStatuses(state: Pick<MailIndexStateView, 'sources' | 'targets' | 'copies'>): Map<string, MailSourceStatus> {
  const group = <T extends { sourceId: string }>(l: readonly T[]) => {
    const m = new Map<string, T[]>();
    for (const x of l) {
      const g = m.get(x.sourceId);
      if (g) g.push(x);
      else m.set(x.sourceId, [x]);
    }
    return m;
  };
  const targets = group(state.targets);
  const copies = group(state.copies);
  return new Map(state.sources.map((s) => [s.id, mailSourceStatus(s, targets.get(s.id) ?? [], copies.get(s.id) ?? [])]));
}

/** Tells every mounted mail-index view to reload now. */
export function signalMailIndexChanged(): void {
  globalThis.dispatchEvent?.(new Event(MAILB_CHANGED));
}

export interface PollDeps {
  /** Calls the function each time the library's change mark moves; returns the unsubscribe. */
  onLibraryChange: (fn: () => void) => () => void;
  onChange: (fn: () => void) => () => void;
}

export const pagePoll: PollDeps = {
  onLibraryChange,
  onChange: (fn) => {
    globalThis.addEventListener?.(MAILB_CHANGED, fn);
    return () => globalThis.removeEventListener?.(MAILB_CHANGED, fn);
  },
};

export interface Poller {
  reload: () => void;
  stop: () => void;
}

/**
 * Loads now, each time the library changes and on every change signal; only
 * the answer to the latest request is kept. A library change that comes while
 * a load is out, or while the view is out of view (`following` says no), is
 * owed one load once the load is back and the view is in view; a change
 * signal always loads.
 */
export function startPoll<T>(load: () => Promise<CmdResult<T>>, keep: (r: CmdResult<T>) => void, deps: PollDeps = pagePoll,
  following: () => boolean = () => true): Poller {
  let req = 0;
  let out = 0;
  let live = true;
  let owed = false;
  const run = () => {
    if (!live) return;
    req += 1;
    const mine = req;
    out += 1;
    owed = false;
    const back = () => {
      out -= 1;
      if (live && owed && out === 0 && following()) run();
    };
    void load().then((r) => {
      if (live && mine === req) keep(r);
      back();
    }, back);
  };
  const changed = () => {
    if (out === 0 && following()) run();
    else owed = true;
  };
  const stopFollowing = deps.onLibraryChange(changed);
  const stopListen = deps.onChange(run);
  run();
  return {
    reload: run,
    stop: () => {
      live = false;
      req += 1;
      stopFollowing();
      stopListen();
    },
  };
}

export interface Loaded<T> {
  state: T | null;
  error: string | null;
  loading: boolean;
  reload: () => void;
}

/**
 * Polls `load` while mounted. A reply reading the same as the one shown keeps
 * the shown objects, so nothing redraws; its data-to-paint is still recorded
 * under `label` when one is given.
 */
function usePolled<T>(load: (() => Promise<CmdResult<T>>) | null, key: string, label?: string, active = true): Loaded<T> {
  const [state, setState] = useState<T | null>(null);
  // Out of view the view follows no library change (a change signal still
  // loads) and loads once when it comes back.
  const activeNow = useRef(active);
  activeNow.current = active;
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(load !== null);
  const [poller, setPoller] = useState<Poller | null>(null);
  useEffect(() => {
    if (!load) {
      // Without anything to load the view shows nothing, yet keeps listening for the change signal.
      setState(null);
      setLoading(false);
      return pagePoll.onChange(() => {});
    }
    setLoading(true);
    let shown: T | null = null;
    const p = startPoll(load, (r) => {
      if (r.ok) {
        const arrived = r.data;
        if (arrived && typeof arrived === 'object') markArrival(arrived);
        const next = shareEqual(shown, arrived);
        if (label && shown !== null && next === shown && arrived && typeof arrived === 'object') perfMark(label, arrived);
        shown = next;
        setState(next);
        setError(null);
      } else {
        shown = null;
        setState(null);
        setError(r.msg);
      }
      setLoading(false);
    }, pagePoll, () => activeNow.current);
    setPoller(p);
    return p.stop;
  }, [key]);
  const wasActive = useRef(active);
  useEffect(() => {
    if (active && !wasActive.current) poller?.reload();
    wasActive.current = active;
  }, [active, poller]);
  const reload = useCallback(() => poller?.reload(), [poller]);
  return { state, error, loading, reload };
}

/** The list of mail sources, polled while the view is mounted. */
export function useMailIndexState(sourceId?: string, offset = 0, taskView = false, label?: string, active = true): Loaded<MailIndexStateView> {
  return usePolled(() => mailIndexState({ sourceId, offset, limit: MAILB_PAGE, taskView }), `${sourceId ?? ''}|${offset}|${taskView}`, label, active);
}

/** One source with its parts and copies, polled while the view is mounted; nothing without a source. */
export function useMailIndexDetail(sourceId?: string, active = true): Loaded<MailIndexStateView> {
  return usePolled(sourceId ? () => mailIndexDetail(sourceId) : null, sourceId ?? '', undefined, active);
}
