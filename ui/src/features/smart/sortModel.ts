// "Sort for me" apart from its drawing: the reply as read, the member ids
// whose names are needed, merging ticked groups, the groups an apply sends
// and the toast after it.

export const SHOW_STEP = 100;
/** Closed cards name their first three members. */
export const PEEK = 3;

export interface SuggestGroup {
  key: string;
  name: string;
  words: string[];
  files: string[];
  count: number;
  scenes: string[];
  byRule: number;
  extra: number;
  color: string;
  on: boolean;
  open: boolean;
  shown: number;
}

export interface SuggestReply {
  groups: SuggestGroup[];
  other: string[];
  total: number;
  skipped: number;
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const num = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

/** A "smart.suggest" reply, its groups ticked and closed; null when it is not shaped like one. */
export function readSuggestReply(v: unknown): SuggestReply | null {
  if (typeof v !== 'object' || v === null || !Array.isArray((v as { groups?: unknown }).groups)) return null;
  const r = v as Record<string, unknown>;
  const groups = (r.groups as unknown[]).filter((g) => typeof g === 'object' && g !== null).map((raw, i) => {
    const g = raw as Record<string, unknown>;
    const files = texts(g.files);
    return {
      key: typeof g.key === 'string' ? g.key : String(i), name: typeof g.name === 'string' ? g.name : '', words: texts(g.words),
      files, count: num(g.count, files.length), scenes: texts(g.scenes), byRule: num(g.byRule, -1), extra: num(g.extra, -1),
      color: typeof g.color === 'string' ? g.color : 'blue', on: true, open: false, shown: SHOW_STEP,
    };
  });
  return { groups, other: texts(r.other), total: num(r.total, 0), skipped: num(r.skipped, 0) };
}

/** The member ids still to look up, in list order, without repeats or ids already known. */
export function neededIds(groups: readonly SuggestGroup[], other: readonly string[], othersOpen: boolean, othersShown: number,
  known: ReadonlySet<string>): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  const add = (id: string) => {
    if (!seen.has(id) && !known.has(id)) {
      seen.add(id);
      out.push(id);
    }
  };
  for (const g of groups) g.files.slice(0, g.open ? g.shown : PEEK).forEach(add);
  if (othersOpen) other.slice(0, othersShown).forEach(add);
  return out;
}

/** Consecutive slices of at most `size` ids. */
export function slices<T>(ids: readonly T[], size = SHOW_STEP): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < ids.length; i += size) out.push(ids.slice(i, i + size));
  return out;
}

const union = (lists: readonly string[][]) => [...new Set(lists.flat())];

/** The first ticked group takes in the other ticked ones; nothing changes below two. */
export function mergeTicked(groups: readonly SuggestGroup[]): SuggestGroup[] {
  const ticked = groups.filter((g) => g.on);
  if (ticked.length < 2) return [...groups];
  const first = ticked[0];
  const files = union(ticked.map((g) => g.files));
  const merged: SuggestGroup = {
    ...first, files, words: union(ticked.map((g) => g.words)), scenes: union(ticked.map((g) => g.scenes)),
    count: files.length, byRule: -1, extra: -1, open: true,
  };
  return groups.filter((g) => !g.on || g === first).map((g) => (g === first ? merged : g));
}

export type ApplyStep = { error: string } | { groups: { name: string; words: string[]; files: string[]; color: string }[] } | null;

/** What "Create" does: nothing without a ticked group, a refusal for a nameless one, else the groups to send. */
export function applyStep(groups: readonly SuggestGroup[], t: (key: string) => string): ApplyStep {
  const ticked = groups.filter((g) => g.on);
  if (ticked.length === 0) return null;
  if (ticked.some((g) => g.name.trim() === '')) return { error: t('smart.sg.needName') };
  return { groups: ticked.map((g) => ({ name: g.name.trim(), words: g.words, files: g.files, color: g.color })) };
}

/** The toast after creating: how many, and which names the back end had to number. */
export function doneText(created: readonly { id?: string; name?: string }[], sent: readonly { name: string }[],
  t: (key: string, args?: Record<string, unknown>) => string): string {
  const renamed = created
    .map((c, i) => (typeof c.name === 'string' && c.name !== sent[i]?.name ? c.name : null))
    .filter((n): n is string => n !== null);
  const names = renamed.map((w) => t('smart.rule.q', { w })).join(t('common.listSep'));
  return t('smart.sg.done', { count: created.length, renamed: renamed.length > 0 ? t('smart.sg.renamed', { names }) : '' });
}
