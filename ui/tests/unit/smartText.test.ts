import { afterEach, describe, expect, it } from 'vitest';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { copyName, EMPTY_RULE, ruleText, smartFolderName, splitWords, whyText } from '../../src/features/smart/smartText';

const t = (k: string, a: Record<string, unknown> = {}) =>
  catalogue.t(k, typeof a.count === 'number' ? { replace: a, count: a.count } : { replace: a }) as string;

afterEach(() => applyLanguage('zh-CN'));

describe('splitWords', () => {
  it.each([
    ['合同，协议 合同;;报价', ['合同', '协议', '报价']],
    ['  a、b；c,\td  ', ['a', 'b', 'c', 'd']],
    [' ,，;； ', []],
    ['invoice', ['invoice']],
  ])('%j', (text, want) => {
    expect(splitWords(text)).toEqual(want);
  });
});

describe('copyName', () => {
  it.each([
    ['zh-CN', '合'.repeat(30), `${'合'.repeat(26)}（副本）`],
    ['en', 'a'.repeat(30), `${'a'.repeat(23)} (copy)`],
    ['en', `${'a'.repeat(22)} bcdefgh`, `${'a'.repeat(22)} (copy)`], // the cut leaves a trailing space, which goes
    ['en', '😀'.repeat(30), `${'😀'.repeat(23)} (copy)`],
    ['en', '<b>x</b>', '<b>x</b> (copy)'],
  ])('%s %j', (lang, name, want) => {
    applyLanguage(lang);
    expect(copyName(name, t)).toBe(want);
  });
});

describe('ruleText', () => {
  const sources = [{ id: 's1', label: 'Docs' }];
  it.each([
    ['en', EMPTY_RULE, '(no conditions)'],
    ['en', { ...EMPTY_RULE, exts: ['md'] }, 'Text / Markdown'],
    ['en', { ...EMPTY_RULE, exts: ['pdf', 'docx'] }, 'PDF, Word'],
    ['en', { ...EMPTY_RULE, time: { kind: 'range', to: new Date(2026, 2, 5).getTime() } }, 'Modified from the start to Mar 5, 2026'],
    ['en', { ...EMPTY_RULE, words: ['a', 'b'], syn: false, onlyName: true }, 'File name has "a" or "b"'],
    ['en', { ...EMPTY_RULE, words: ['tax'], exclude: ['draft', 'old'], sources: ['s1', 'gone'] },
      'Has "tax" (synonyms too) · Without "draft", "old" · From Docs, removed folder'],
    ['en', { ...EMPTY_RULE, time: { kind: 'added_days', days: 1 } }, 'Added to Morvanta AI File Manager in the last 1 day'],
    ['en', { ...EMPTY_RULE, time: { kind: 'modified_days' } }, 'Modified in the last 30 days'],
    ['zh-CN', { ...EMPTY_RULE, words: ['合同'], time: { kind: 'added_days' } }, '有“合同”（含同义词） · 最近 7 天加入览匣'],
    ['zh-CN', 'not a rule', '（没有条件）'],
  ])('%s %j', (lang, rule, want) => {
    applyLanguage(lang);
    expect(ruleText(rule, sources, t, lang)).toBe(want);
  });
});

describe('whyText', () => {
  it.each([
    [null, 'a.pdf', ''],
    [{ k: 'pin' }, 'a.pdf', 'Added by hand'],
    [{ k: 'word', pin: true, word: 'x' }, 'a.pdf', 'Added by hand'],
    [{ k: 'rule' }, 'a.pdf', 'Matches type / source / time'],
    [{ k: 'word', word: 'tax', page: 4 }, 'book.xlsx', 'Sheet 4 has "tax"'],
    [{ k: 'word', word: 'tax', page: 2 }, 'scan.png', 'In an image has "tax"'],
    [{ k: 'word', word: 'tax', alt: 'duty', syn: true, inName: true }, 'a.pdf', 'File name has "duty" (synonym of "tax")'],
    [{ k: 'word', word: 'tax' }, 'a.txt', 'Contents has "tax"'],
  ])('%j in %s', (why, file, want) => {
    applyLanguage('en');
    expect(whyText(why, file, t).toLowerCase()).toBe(want.toLowerCase());
  });
});

describe('smartFolderName', () => {
  it('shows the preset folder in the interface language and any other name as stored', () => {
    applyLanguage('en');
    expect(smartFolderName('最近 7 天新加入')).toBe('Added in last 7 days');
    expect(smartFolderName('<b>x</b>')).toBe('<b>x</b>');
    applyLanguage('zh-CN');
    expect(smartFolderName('最近 7 天新加入')).toBe('最近 7 天新加入');
  });
});
