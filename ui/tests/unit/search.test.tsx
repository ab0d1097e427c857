import { afterEach, describe, expect, it } from 'vitest';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { renderToStaticMarkup } from 'react-dom/server';
import { Highlighted } from '../../src/features/search/Highlighted';
import { openFileAt, type HelperDeps } from '../../src/helpers/commands';
import {
  contextQuery, foundKey, highlightParts, keepUnchanged, openLabel, openPage, previewTag, readHit, similarWords, smartInit, whyNoText,
  type SearchHit,
} from '../../src/features/search/searchLogic';

const t = (k: string, a: Record<string, unknown> = {}) => catalogue.t(k, { replace: a }) as string;
const hit = (over: Partial<SearchHit>): SearchHit => readHit({ fileId: 'f1', name: 'a.pdf', path: '/d/a.pdf', page: 0, via: 'keyword', ...over })!;

afterEach(() => applyLanguage('zh-CN'));

describe('highlight pieces', () => {
  it.each([
    ['one match', '违约【违约金】为', [['违约', false], ['违约金', true], ['为', false]]],
    ['unbalanced opening keeps the tail', 'a【b', [['a', false], ['b', true]]],
    ['stray closing keeps both sides', 'a】b', [['a', false], ['b', true]]],
    ['doubled brackets drop only empty pieces', '【【x】】y', [['x', false], ['y', false]]],
    ['empty marks vanish', '【】', []],
    ['markup stays text', '<b>【x】', [['<b>', false], ['x', true]]],
  ])('%s', (_n, text, want) => {
    const parts = highlightParts(text);
    expect(parts.map((p) => [p.text, p.marked])).toEqual(want);
    expect(parts.map((p) => p.text).join('')).toBe(text.replace(/[【】]/gu, ''));
  });
});

describe('result header', () => {
  it.each([
    ['file hits only', [hit({})], 'search.found.files'],
    ['a single mail hit turns it into results', [hit({}), hit({ mail: { kind: 'body', sourceId: 's', targetId: 't', accountId: 'a', originalAvailable: false } })], 'search.found.results'],
    ['no hits', [], 'search.found.files'],
  ])('%s', (_n, hits, key) => expect(foundKey(hits)).toBe(key));

  it.each([
    ['words already typed are left out, five at most', ['发票', 'invoice', 'bill', 'receipt', '票据', '账单', 'voucher'], 'invoice 发票', ['bill', 'receipt', '票据', '账单', 'voucher']],
    ['a word inside the typed text counts as typed', ['合同', '合同书'], '合同书', []],
  ])('similar words: %s', (_n, expanded, input, want) => expect(similarWords(expanded, input)).toEqual(want));

  it('a smart folder keeps the first 30 code points as name and the whole trimmed query as word', () => {
    const q = ` ${'𝒜'.repeat(20)}${'合同'.repeat(10)} `;
    const init = smartInit(q);
    expect(Array.from(init.name)).toHaveLength(30);
    expect(init.name.startsWith(' 𝒜')).toBe(true);
    expect(init.rule.words).toEqual([q.trim()]);
    expect(init.color).toBe('blue');
    expect(init.rule.syn).toBe(true);
  });

  it.each([
    ['从首页：搜索词「违约金」', '违约金'],
    ['搜索词「」', ''],
    ['日志：E_X', null],
    [undefined, null],
  ])('context %j gives query %j', (detail, want) => expect(contextQuery(detail)).toBe(want));
});

describe('a new result keeps the hits already shown', () => {
  const mail = { kind: 'body', sourceId: 's', targetId: 't', accountId: 'a', originalAvailable: false };
  it.each([
    ['the same hits again', [{}, { fileId: 'f2' }], [{}, { fileId: 'f2' }], [true, true]],
    ['a changed snippet', [{ snippet: '【a】' }], [{ snippet: '【b】' }], [false]],
    ['hits in another order', [{}, { fileId: 'f2' }], [{ fileId: 'f2' }, {}], [false, false]],
    ['more hits than before', [{}], [{}, { fileId: 'f2' }], [true, false]],
    ['an equal mail record', [{ mail }], [{ mail: { ...mail } }], [true]],
    ['a mail record that changed', [{ mail }], [{ mail: { ...mail, originalAvailable: true } }], [false]],
    ['another score', [{ score: 1 }], [{ score: 2 }], [false]],
  ])('%s', (_n, before, after, kept) => {
    const prev = before.map(hit);
    const next = after.map(hit);
    const out = keepUnchanged(prev, next);
    expect(out).toEqual(next);
    expect(out.map((h, n) => h === prev[n])).toEqual(kept);
  });
});

describe('preview', () => {
  it.each([
    ['PDF page 1', { page: 1 }, 'Open file', 1],
    ['PDF page 2', { page: 2 }, 'Open at page 2', 2],
    ['name-only match', { page: 2, via: 'name' }, 'Open file', 0],
    ['DOCX page 3', { name: 'a.docx', page: 3 }, 'Open file', 3],
  ])('%s', async (_n, over, label, page) => {
    applyLanguage('en');
    const h = hit(over);
    expect(openLabel(h, false, t)).toBe(label);
    const sent: unknown[] = [];
    const deps: HelperDeps = { call: async (cmd, args) => { sent.push([cmd, args]); return { jumped: true }; }, notice: () => {}, t };
    await openFileAt(h.fileId, h.name, openPage(h), deps);
    expect(sent).toEqual([['files.open', { id: 'f1', page }]]);
  });

  it('a saved mail copy says "local copy"', () => {
    applyLanguage('en');
    expect(openLabel(hit({ page: 2 }), true, t)).toBe('Open local copy at page 2');
    expect(openLabel(hit({ page: 1 }), true, t)).toBe('Open local copy');
  });

  it.each([
    ['needs OCR with AI', 'name', { state: 'needs_ocr' }, null, true, 'search.why.ocrTag', 'search.why.ocrText'],
    ['needs OCR without AI', 'name', { state: 'needs_ocr' }, null, false, 'search.why.ocrTag', 'search.why.ocrTextNoAi'],
    ['Google Drive', 'name', { state: 'cloud' }, 'gdrive', true, 'search.why.gdTag', 'search.why.gdText'],
    ['other cloud', 'name', { state: 'cloud' }, 'onedrive', true, 'search.why.cloudTag', 'search.why.cloudText'],
    ['old format', 'name', { state: 'legacy' }, null, true, 'search.why.legacyTag', 'search.why.legacyText'],
    ['readable file', 'name', { state: 'keyword' }, null, true, null, null],
    ['matched by content', 'keyword', { state: 'needs_ocr' }, null, true, null, null],
    ['record not arrived yet', 'name', undefined, null, true, null, null],
  ])('name-only explanation: %s', (_n, via, file, cloud, ai, tag, text) => {
    const why = whyNoText({ via }, file, cloud, ai, t);
    expect(why?.tag ?? null).toBe(tag);
    expect(why?.text ?? null).toBe(text);
  });

  it.each([
    ['name-only on a readable file', { via: 'name', page: 3 }, 'Start of file'],
    ['PDF page 2', { page: 2 }, 'Page 2'],
    ['spreadsheet', { name: 'b.xlsx', page: 2 }, 'Sheet 2'],
    ['image', { name: 'scan.PNG', page: 1 }, 'Text recognised in the image'],
  ])('page tag: %s', (_n, over, want) => {
    applyLanguage('en');
    expect(previewTag(hit(over), null, t)).toBe(want);
  });
});

describe('a file-name snippet', () => {
  it.each([
    // a mark in the middle of a part: the break chances are the whole name's
    ['Summary_for_the_【quarterly】_review.pdf', 'Summary_<wbr/>for_<wbr/>the_<mark><wbr/>quarterly</mark>_<wbr/>review.<wbr/>pdf'],
    ['【季度】预算_2026年度.xlsx', '<mark>季度</mark>预算_<wbr/>2026年度.<wbr/>xlsx'],
  ])('%s wraps only where the name may', (text, want) => {
    expect(renderToStaticMarkup(<Highlighted text={text} name />)).toBe(`<span class="wname">${want}</span>`);
  });

  it('a snippet of text inside the file keeps its words as they are', () => {
    expect(renderToStaticMarkup(<Highlighted text="see the_【plan】.pdf" />)).toBe('see the_<mark>plan</mark>.pdf');
  });
});
