// What the AI tool dialogs derive: size texts and the extra space duplicates
// take, how many more groups to offer, the pages a file's passages come from,
// and the Markdown of a summary or a report. Pure functions; the Markdown is
// built in the page language and always as plain text.

import { withExtension } from '../../i18n/translate';

type T = (key: string, args?: Record<string, unknown>) => string;

/** A size in KB as shown: MB with one decimal from 1024 KB, else KB. */
export function sizeText(kb: number, format: (n: number) => string): string {
  if (kb >= 1024) return `${format(Math.round((kb / 1024) * 10) / 10)} MB`;
  return `${format(kb)} KB`;
}

export interface DupFile { fileId: string; name: string; ext: string; path: string; sourceId: string; modifiedAt: number }
export interface DupGroup { key: string; sizeKB: number; copies: DupFile[] }
export interface DupResult { checked: number; skipped: number; groups: DupGroup[] }

/** The space the extra copies take: every copy beyond the first of each group. */
export function extraKB(groups: readonly DupGroup[]): number {
  return groups.reduce((a, g) => a + g.sizeKB * Math.max(0, g.copies.length - 1), 0);
}

/** Groups shown at first and added per "show more". */
export const DUP_STEP = 20;

/** How many more groups the button offers, 0 when all are shown. */
export const moreGroups = (total: number, shown: number) => Math.max(0, Math.min(DUP_STEP, total - shown));

export interface Cited { text: string; src: number; page: number }

/** The distinct pages of some passages, in order of first appearance. */
export function distinctPages(paras: readonly { page: number }[]): number[] {
  const out: number[] = [];
  for (const p of paras) if (!out.includes(p.page)) out.push(p.page);
  return out;
}

/** The cited entry a sentence refers to, or null when its number is outside the list. */
export function citedEntry<E>(c: Cited, list: readonly E[]): E | null {
  return Number.isInteger(c.src) && c.src >= 1 && c.src <= list.length ? list[c.src - 1] : null;
}

/** A summary as Markdown: one list line per point with its page. */
export function summaryMarkdown(points: readonly Cited[], t: T): string {
  return points.map((p) => `- ${t('tools.sum.mdLine', { text: p.text, page: p.page })}`).join('\n');
}

export interface ReportReply {
  tpl: string;
  sections: { key: string; lines: Cited[] }[];
  sources: { n: number; fileId: string; name: string; ext: string }[];
}

/** A report as Markdown: title, sections with cited lines, sources and the draft note. */
export function reportMarkdown(r: ReportReply, t: T): string {
  const lines = [`# ${t(`tools.rep.draft.${r.tpl}`)}`, ''];
  for (const s of r.sections) {
    lines.push(`## ${t(`tools.rep.sec.${s.key}`)}`);
    if (s.lines.length === 0) lines.push(`> ${t('tools.rep.secEmpty')}`);
    for (const l of s.lines) lines.push(`- ${t('tools.rep.mdLine', { text: l.text, n: l.src, page: l.page })}`);
    lines.push('');
  }
  lines.push(`## ${t('tools.rep.sources')}`);
  for (const s of r.sources) lines.push(`${s.n}. ${withExtension(s.name, s.ext)}`);
  lines.push('', `> ${t('tools.rep.mdFoot')}`);
  return lines.join('\n');
}

/** The note a summary is kept as. */
export function summaryNote(name: string, ext: string, markdown: string, t: T): { title: string; body: string } {
  const title = t('tools.sum.noteTitle', { name });
  return { title, body: `${markdown}\n\n${t('tools.sum.noteFoot', { name: withExtension(name, ext) })}` };
}

/** Files a report takes at most. */
export const REPORT_MAX = 6;

/** A smart folder's files a report uses: the first six searchable ones, in list order. */
export function smartPicks<F extends { state?: string }>(items: readonly F[]): F[] {
  return items.filter((f) => f.state === 'keyword' || f.state === 'semantic').slice(0, REPORT_MAX);
}
