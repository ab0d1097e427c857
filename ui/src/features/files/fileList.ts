// The files page's list: a paged read of "files.list" that is loaded, grown by
// "show more" and refreshed in rounds that reload as many rows as are shown.
// Pure functions of replies, plus one async refresh round that takes its
// command function and its "still wanted" check from the caller, so the page
// and the tests drive the same code.

export interface FileItem {
  id: string;
  name: string;
  ext: string;
  path?: string;
  sizeKB?: number;
  pages?: number;
  modifiedAt?: number;
  state?: string;
  sourceId?: string;
  mailCopy?: boolean;
  mailOriginalAvailable?: boolean;
  hasNewFormat?: boolean;
  error?: string;
  errorKey?: string;
  errorArgs?: Record<string, unknown>;
  needsOcr?: boolean;
  [field: string]: unknown;
}

export interface FileCopy {
  id: string;
  fileId: string;
  locationId: string;
  status: string;
  progress?: number;
  destPath?: string;
}

export interface SmartMember {
  id: string;
  why?: unknown;
  pinned?: boolean;
  isNew?: boolean;
  addedAt?: number;
}

export interface ExcludedFile {
  id: string;
  name: string;
  ext: string;
}

export interface FileList {
  items: FileItem[];
  total: number;
  offset: number;
  hasMore: boolean;
  copies: FileCopy[];
  smartItems: SmartMember[];
  smartOpenedAt?: number;
  excluded: ExcludedFile[];
  focus?: FileItem;
  /** The offset after the last loaded row. */
  next: number;
}

export const EMPTY_LIST: FileList = {
  items: [], total: 0, offset: 0, hasMore: false, copies: [], smartItems: [], excluded: [], next: 0,
};

export const PAGE_SIZE = 100;

/** What decides which rows are listed. */
export interface ListQuery {
  sourceId?: string;
  smartId?: string;
  q: string;
  stateFilter: string;
  focusId?: string;
}

/** The "files.list" arguments for one page. */
export function listArgs(query: ListQuery, offset: number, ref?: number): Record<string, unknown> {
  const args: Record<string, unknown> = { limit: PAGE_SIZE, offset, q: query.q.trim(), stateFilter: query.stateFilter };
  if (query.sourceId) args.sourceId = query.sourceId;
  if (query.smartId) args.smartId = query.smartId;
  if (offset === 0 && query.focusId) args.focusId = query.focusId;
  if (ref !== undefined) args.smartOpenedAt = ref;
  return args;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const hasId = (v: unknown): boolean => isObj(v) && typeof v.id === 'string';

function arrayOf<T>(v: unknown, ok: (x: unknown) => boolean = hasId): T[] {
  return Array.isArray(v) ? (v.filter(ok) as T[]) : [];
}

const num = (v: unknown, d = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : d);

/** A reply as a list page, or null when it is not shaped like one. */
export function readReply(reply: unknown): FileList | null {
  if (!isObj(reply) || !Array.isArray(reply.items)) return null;
  const items = arrayOf<FileItem>(reply.items, (x) => hasId(x) && typeof (x as FileItem).name === 'string')
    .map((f) => ({ ...f, ext: typeof f.ext === 'string' ? f.ext : '' }));
  const offset = num(reply.offset);
  return {
    items,
    total: num(reply.total, items.length),
    offset,
    hasMore: reply.hasMore === true,
    copies: arrayOf<FileCopy>(reply.copies),
    smartItems: arrayOf<SmartMember>(reply.smartItems),
    smartOpenedAt: typeof reply.smartOpenedAt === 'number' ? reply.smartOpenedAt : undefined,
    excluded: arrayOf<ExcludedFile>(reply.excluded),
    focus: hasId(reply.focus) ? (reply.focus as FileItem) : undefined,
    next: offset + items.length,
  };
}

/** Drops later repeats of an id; the first place is kept with the newest content. */
export function uniqueById<T extends { id: string }>(list: readonly T[]): T[] {
  const newest = new Map<string, T>();
  for (const x of list) newest.set(x.id, x);
  const seen = new Set<string>();
  const out: T[] = [];
  for (const x of list) {
    if (seen.has(x.id)) continue;
    seen.add(x.id);
    out.push(newest.get(x.id) as T);
  }
  return out;
}

/** The ids of smart members marked new. */
export function newMarks(members: readonly SmartMember[]): Set<string> {
  return new Set(members.filter((m) => m.isNew === true).map((m) => m.id));
}

/** The list after "show more": only rows not listed yet are added. */
export function appendPage(list: FileList, page: FileList): FileList {
  const ids = new Set(list.items.map((f) => f.id));
  const copyIds = new Set(list.copies.map((c) => c.id));
  const added = page.items.filter((f) => !ids.has(f.id));
  return {
    items: [...list.items, ...added],
    total: page.total,
    offset: 0,
    hasMore: page.hasMore,
    copies: [...list.copies, ...page.copies.filter((c) => !copyIds.has(c.id))],
    smartItems: [...list.smartItems, ...page.smartItems.filter((m) => !ids.has(m.id))],
    smartOpenedAt: list.smartOpenedAt ?? page.smartOpenedAt,
    excluded: list.excluded.length > 0 ? list.excluded : page.excluded,
    focus: page.focus,
    next: page.offset + page.items.length,
  };
}

export type RefreshOutcome = { kind: 'list'; list: FileList } | { kind: 'error'; msg: string } | { kind: 'dropped' };

/**
 * One refresh round: reloads from offset 0 with the list's reference time for
 * as many rows as the list shows. `current` answers whether the answer is
 * still wanted (no newer request, nothing ticked); once it says no the round
 * gives up without a word.
 */
export async function refreshRound(
  call: (args: Record<string, unknown>) => Promise<{ ok: true; data: unknown } | { ok: false; msg: string }>,
  query: ListQuery,
  list: FileList,
  current: () => boolean,
): Promise<RefreshOutcome> {
  const pages: FileList[] = [];
  let offset = 0;
  for (;;) {
    const r = await call(listArgs(query, offset, list.smartOpenedAt));
    if (!current()) return { kind: 'dropped' };
    if (!r.ok) return { kind: 'error', msg: r.msg };
    const page = readReply(r.data);
    if (!page) return { kind: 'error', msg: '' };
    pages.push(page);
    const next = page.offset + page.items.length;
    if (next <= offset) break;
    offset = next;
    if (!page.hasMore || offset >= list.next) break;
  }
  const first = pages[0];
  const last = pages[pages.length - 1];
  return {
    kind: 'list',
    list: {
      items: uniqueById(pages.flatMap((p) => p.items)),
      total: last.total,
      offset: 0,
      hasMore: last.hasMore,
      copies: uniqueById(pages.flatMap((p) => p.copies)),
      smartItems: pages.flatMap((p) => p.smartItems),
      smartOpenedAt: list.smartOpenedAt ?? first.smartOpenedAt,
      excluded: first.excluded,
      focus: first.focus,
      next: offset,
    },
  };
}
