// The first-run wizard's folder choice, apart from its drawing: the tile's
// count text, a browsed folder added once and ticked, and the commands the
// finish sends.

import { formatNumber } from '../../i18n/format';

export const COUNT_CAP = 3000;

export interface Candidate {
  id: string;
  label?: string;
  labelKey?: string;
  path: string;
  removable?: boolean;
  estimate?: number;
  recommended?: boolean;
  counted?: boolean;
  [field: string]: unknown;
}

export const ALL_RULES = {
  docs: true, office: true, images: true, skipHidden: true, skipDev: true, skipSystem: true, skipLarge: true,
} as const;

/** "About 3,000+ files", or "Counting…" while a browsed folder's count is on its way. */
export function estimateText(c: Candidate, t: (key: string, args?: Record<string, unknown>) => string, lang: string): string {
  const n = typeof c.estimate === 'number' && c.estimate > 0 ? c.estimate : 0;
  if (n === 0 && c.counted === false) return t('onboard.folders.counting');
  return t('onboard.folders.est', { n: formatNumber(n, lang), plus: n >= COUNT_CAP ? '+' : '', count: n });
}

/** The last non-empty part of a path, or the whole path. */
export function lastPart(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '');
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

/** The list and ticks after browsing to `path`: a new folder is appended, an existing one only ticked. */
export function addBrowsed(list: readonly Candidate[], ticked: ReadonlySet<string>, path: string): { list: Candidate[]; ticked: Set<string>; isNew: boolean } {
  const found = list.find((c) => c.path === path);
  const next = found ? [...list] : [...list, { id: path, label: lastPart(path), path, removable: false, estimate: 0, recommended: false, counted: false }];
  const id = found ? found.id : path;
  return { list: next, ticked: new Set([...ticked, id]), isNew: !found };
}

/** A count that arrived for a browsed folder. */
export function setEstimate(list: readonly Candidate[], path: string, estimate: number): Candidate[] {
  return list.map((c) => (c.path === path ? { ...c, estimate, counted: true } : c));
}

/** The commands "Start indexing" sends, in order. */
export function finishCommands(list: readonly Candidate[], ticked: ReadonlySet<string>, rules: Record<string, boolean>,
  installNow: boolean, engineStatus: string | undefined): { cmd: string; args: Record<string, unknown> }[] {
  const out: { cmd: string; args: Record<string, unknown> }[] = [{ cmd: 'index.add_sources', args: { candidates: list.filter((c) => ticked.has(c.id)), rules: { ...rules } } }];
  if (installNow && engineStatus === 'not_installed') out.push({ cmd: 'engine.install', args: {} });
  return out;
}

/** The candidates of a "fs.candidates" reply; anything not shaped like one is left out. */
export function readCandidates(reply: unknown): Candidate[] {
  if (!Array.isArray(reply)) return [];
  return reply.filter((c): c is Candidate => typeof c === 'object' && c !== null
    && typeof (c as Candidate).id === 'string' && typeof (c as Candidate).path === 'string');
}

/** The files the ticked folders hold, as far as counted. */
export function pickedFiles(chosen: readonly Candidate[]): number {
  return chosen.reduce((sum, c) => sum + (typeof c.estimate === 'number' && c.estimate > 0 ? c.estimate : 0), 0);
}
