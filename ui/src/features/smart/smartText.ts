// The page's words for smart folders: a rule as one readable line, a member's
// reason as a short label, the words of a words field, and the proposed name
// of a duplicate. Pure functions of their inputs and the catalogue function.

import { formatDate } from '../../i18n/format';
import { localizeText } from '../../i18n/translate';
import { labelText, pageLabel } from '../../helpers/labels';

export type T = (key: string, args?: Record<string, unknown>) => string;

export interface TimeCond {
  kind?: string;
  days?: number;
  from?: number;
  to?: number;
}

export interface Rule {
  words: string[];
  onlyName: boolean;
  syn: boolean;
  exclude: string[];
  exts: string[];
  sources: string[];
  time: TimeCond | null;
}

export const EMPTY_RULE: Rule = { words: [], onlyName: false, syn: true, exclude: [], exts: [], sources: [], time: null };

/** File-type groups in the order they are offered and named. */
export const EXT_GROUPS: readonly { label: string; key?: string; exts: readonly string[] }[] = [
  { label: 'PDF', exts: ['pdf'] },
  { label: 'Word', exts: ['docx'] },
  { label: 'Excel', exts: ['xlsx'] },
  { label: 'PPT', exts: ['pptx'] },
  { label: '', key: 'smart.ext.text', exts: ['txt', 'md', 'markdown'] },
  { label: '', key: 'smart.ext.image', exts: ['png', 'jpg', 'jpeg', 'tif', 'tiff', 'bmp', 'webp'] },
];

/** Smart-folder names are at most 30 characters, counted as the user sees them. */
export const NAME_MAX = 30;

/** Length in code points, so an emoji or a rare character counts once. */
export const nameLength = (s: string) => Array.from(s).length;

const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** A stored rule read defensively: missing or wrongly typed fields take the empty rule's values. */
export function readRule(v: unknown): Rule {
  const r = (typeof v === 'object' && v !== null ? v : {}) as Record<string, unknown>;
  const time = typeof r.time === 'object' && r.time !== null ? (r.time as TimeCond) : null;
  return {
    words: list(r.words), onlyName: r.onlyName === true, syn: r.syn !== false, exclude: list(r.exclude),
    exts: list(r.exts), sources: list(r.sources), time,
  };
}

/** The words of a words field: split at spaces and list punctuation, trimmed, first of each kept. */
export function splitWords(text: string): string[] {
  const out: string[] = [];
  for (const piece of text.split(/[\s,，、;；]+/u)) {
    const w = piece.trim();
    if (w !== '' && !out.includes(w)) out.push(w);
  }
  return out;
}

/** The proposed name of a duplicate: the copy form around as much of the name as fits in 30 characters. */
export function copyName(name: string, t: T): string {
  const cps = Array.from(name);
  for (let k = cps.length; k >= 0; k -= 1) {
    const candidate = t('files.copyName', { name: cps.slice(0, k).join('').trimEnd() });
    if (nameLength(candidate) <= NAME_MAX) return candidate;
  }
  return Array.from(t('files.copyName', { name: '' })).slice(0, NAME_MAX).join('');
}

/** The name to show: the back end's preset folder in the interface language, any other as stored. */
export function smartFolderName(stored: string | undefined): string {
  return localizeText(stored ?? '') ?? '';
}

export interface Why {
  k?: string;
  pin?: boolean;
  word?: string;
  alt?: string;
  syn?: boolean;
  inName?: boolean;
  page?: number;
}

/** A member's reason as a short label; `file` is the full file name. */
export function whyText(why: Why | null | undefined, file: string, t: T): string {
  if (!why || typeof why !== 'object') return '';
  if (why.k === 'pin' || why.pin === true) return t('smart.why.pin');
  if (why.k === 'rule') return t('smart.why.rule');
  const hit = why.syn === true && why.alt
    ? t('smart.why.hitSyn', { alt: why.alt, word: why.word ?? '' })
    : t('smart.why.hit', { word: why.word ?? '' });
  if (why.inName === true) return t('smart.why.inName', { hit });
  let where: string;
  if (typeof why.page === 'number' && why.page > 0) {
    const l = pageLabel(file, why.page);
    where = l ? labelText(t, l) : t('smart.why.inImage');
  } else where = t('smart.why.body');
  return t('smart.why.inWhere', { where, hit });
}

interface SourceLike {
  id?: unknown;
  label?: string;
  labelKey?: string;
  labelArgs?: Record<string, unknown>;
}

/** A rule as one line: words, exclusions, types, sources and time, joined with " · ". */
export function ruleText(rule: unknown, sources: readonly SourceLike[], t: T, lang: string): string {
  const r = readRule(rule);
  const sep = t('common.listSep');
  const q = (w: string) => t('smart.rule.q', { w });
  const parts: string[] = [];
  if (r.words.length > 0) {
    const words = r.words.map(q).join(t('smart.rule.or'));
    const syn = r.syn ? t('smart.rule.syn') : '';
    parts.push(t(r.onlyName ? 'smart.rule.wordsName' : 'smart.rule.words', { words, syn }));
  }
  if (r.exclude.length > 0) parts.push(t('smart.rule.exclude', { words: r.exclude.map(q).join(sep) }));
  if (r.exts.length > 0) {
    const labels = EXT_GROUPS.filter((g) => g.exts.some((e) => r.exts.includes(e))).map((g) => (g.key ? t(g.key) : g.label));
    if (labels.length > 0) parts.push(labels.join(sep));
  }
  if (r.sources.length > 0) {
    const names = r.sources.map((id) => {
      const s = sources.find((x) => x.id === id);
      return s ? localizeText(s.label, s.labelKey, s.labelArgs) ?? '' : t('smart.rule.removedSrc');
    });
    parts.push(t('smart.rule.from', { list: names.join(sep) }));
  }
  const tm = r.time;
  if (tm) {
    if (tm.kind === 'added_days') {
      const count = typeof tm.days === 'number' ? tm.days : 7;
      parts.push(t('smart.rule.addedDays', { count }));
    } else if (tm.kind === 'modified_days') {
      const count = typeof tm.days === 'number' ? tm.days : 30;
      parts.push(t('smart.rule.modifiedDays', { count }));
    } else if (tm.kind === 'this_year') {
      parts.push(t('smart.rule.thisYear'));
    } else {
      const from = typeof tm.from === 'number' ? formatDate(tm.from, lang) : t('smart.rule.earliest');
      const to = typeof tm.to === 'number' ? formatDate(tm.to, lang) : t('smart.rule.now');
      parts.push(t('smart.rule.range', { from, to }));
    }
  }
  return parts.length > 0 ? parts.join(' · ') : t('smart.rule.none');
}
