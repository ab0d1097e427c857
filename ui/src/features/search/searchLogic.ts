// What the search page derives from a search result and a hit: the highlight
// pieces of a snippet, the header's count wording, the similar words worth
// listing, the smart folder a query becomes, and the preview's page tag, open
// label and the explanation of a file found by its name alone. Pure functions.

import { EMPTY_RULE, type Rule } from '../smart/smartText';
import { pageLabelCapitalised } from '../../helpers/labels';

type T = (key: string, args?: Record<string, unknown>) => string;

export interface SearchHit {
  fileId: string;
  name: string;
  path: string;
  page: number;
  snippet: string;
  context: string;
  via: string;
  score: number;
  offline: boolean;
  mail?: { kind?: string; sourceId: string; targetId: string; accountId: string; originalAvailable: boolean };
}

/** Match kinds: badge and long text keys and their shared colour. */
export const VIA_COLOURS: Record<string, string> = {
  name: 'var(--c-ink-3)',
  keyword: 'var(--c-primary-ink)',
  synonym: '#1a8a5a',
  semantic: 'var(--c-ai)',
};
export const viaColour = (via: string) => VIA_COLOURS[via] ?? VIA_COLOURS.name;

/**
 * A snippet cut at every 【 and 】: pieces at odd positions are the matched
 * stretches. Unbalanced or doubled brackets only shift the marking; no text is
 * dropped, and empty pieces are left out.
 */
export function highlightParts(text: string): { text: string; marked: boolean }[] {
  return text.split(/[【】]/u).map((p, n) => ({ text: p, marked: n % 2 === 1 })).filter((p) => p.text !== '');
}

/** The header's count key: "results" once any hit comes from the mail index. */
export function foundKey(hits: readonly SearchHit[]): string {
  return hits.some((h) => h.mail) ? 'search.found.results' : 'search.found.files';
}

/** The similar words worth naming: not already in the typed text, at most five. */
export function similarWords(expanded: readonly string[], input: string): string[] {
  return expanded.filter((w) => w !== '' && !input.includes(w)).slice(0, 5);
}

/** Characters a smart folder's name may hold. */
export const SMART_NAME_CHARS = 30;

/** The smart folder a query becomes: named by its first 30 code points, the whole query its word. */
export function smartInit(q: string): { name: string; color: string; rule: Rule } {
  return {
    name: Array.from(q).slice(0, SMART_NAME_CHARS).join(''),
    color: 'blue',
    rule: { ...EMPTY_RULE, words: [q.trim()] },
  };
}

/** The query a navigation context carries in "搜索词「…」", or null. */
export function contextQuery(detail: unknown): string | null {
  if (typeof detail !== 'string') return null;
  const m = /搜索词「([\s\S]*)」/u.exec(detail);
  return m ? m[1] : null;
}

export interface FileFacts {
  state?: string;
  sourceId?: string;
  mailCopy?: unknown;
  mailOriginalAvailable?: boolean;
}

export interface Why {
  tag: string;
  text: string;
  args?: Record<string, unknown>;
}

/** Why a file matched by name alone shows no passage; null when it has text or matched otherwise. */
export function whyNoText(hit: Pick<SearchHit, 'via'>, file: FileFacts | undefined, sourceCloud: unknown, ai: boolean, t: T): Why | null {
  if (hit.via !== 'name' || !file) return null;
  if (file.state === 'needs_ocr') return { tag: 'search.why.ocrTag', text: ai ? 'search.why.ocrText' : 'search.why.ocrTextNoAi' };
  if (file.state === 'cloud' && sourceCloud === 'gdrive') return { tag: 'search.why.gdTag', text: 'search.why.gdText' };
  if (file.state === 'legacy') return { tag: 'search.why.legacyTag', text: 'search.why.legacyText', args: { note: t('state.legacyNote') } };
  if (file.state === 'cloud') return { tag: 'search.why.cloudTag', text: 'search.why.cloudText' };
  return null;
}

const IMAGE = /\.(png|jpe?g|bmp|tiff?|webp)$/iu;

/** The preview's page tag: the explanation, the file start, or where the match lies. */
export function previewTag(hit: Pick<SearchHit, 'via' | 'name' | 'page'>, why: Why | null, t: T): string {
  if (why) return t(why.tag);
  if (hit.via === 'name') return t('search.pv.start');
  if (IMAGE.test(hit.name)) return t('search.pv.ocrText');
  return pageLabelCapitalised(t, hit.name, hit.page);
}

/** The page the open button opens at: the hit's page unless it matched by name. */
export const openPage = (hit: Pick<SearchHit, 'via' | 'page'>) => (hit.via === 'name' ? 0 : hit.page);

/** The open button's label; the "at page" forms only for a PDF from page 2 on. */
export function openLabel(hit: Pick<SearchHit, 'via' | 'name' | 'page'>, copy: boolean, t: T): string {
  const atPage = hit.via !== 'name' && hit.page > 1 && hit.name.toLowerCase().endsWith('.pdf');
  if (copy) return atPage ? t('search.pv.openCopyPage', { page: hit.page }) : t('search.pv.openCopy');
  return atPage ? t('search.pv.openPage', { page: hit.page }) : t('search.pv.open');
}

/** The index a match came from, by match kind. */
export function sourceIndexKey(via: string): string {
  return via === 'semantic' || via === 'synonym' || via === 'keyword' ? `search.src.${via}` : 'search.src.name';
}

const sameMail = (a: SearchHit['mail'], b: SearchHit['mail']) => a === b || (a !== undefined && b !== undefined
  && a.kind === b.kind && a.sourceId === b.sourceId && a.targetId === b.targetId && a.accountId === b.accountId && a.originalAvailable === b.originalAvailable);

const sameHit = (a: SearchHit, b: SearchHit) => a.fileId === b.fileId && a.name === b.name && a.path === b.path && a.page === b.page
  && a.snippet === b.snippet && a.context === b.context && a.via === b.via && a.score === b.score && a.offline === b.offline && sameMail(a.mail, b.mail);

/**
 * The new hits, where a hit equal to the one at the same place of the shown
 * result keeps that object: the rows it feeds are not drawn again when a
 * search returns what is already on screen.
 */
export function keepUnchanged(prev: readonly SearchHit[], next: SearchHit[]): SearchHit[] {
  return next.map((h, n) => (n < prev.length && sameHit(prev[n], h) ? prev[n] : h));
}

/** A usable hit from whatever the reply held. */
export function readHit(v: unknown): SearchHit | null {
  const h = v as Partial<SearchHit> | null;
  if (!h || typeof h.fileId !== 'string') return null;
  return {
    fileId: h.fileId,
    name: typeof h.name === 'string' ? h.name : '',
    path: typeof h.path === 'string' ? h.path : '',
    page: typeof h.page === 'number' ? h.page : 0,
    snippet: typeof h.snippet === 'string' ? h.snippet : '',
    context: typeof h.context === 'string' ? h.context : '',
    via: typeof h.via === 'string' ? h.via : 'name',
    score: typeof h.score === 'number' ? h.score : 0,
    offline: h.offline === true,
    mail: h.mail && typeof h.mail === 'object' ? h.mail : undefined,
  };
}
