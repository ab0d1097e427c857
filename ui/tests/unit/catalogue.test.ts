// The two dictionaries as a whole, and the catalogue rules every text follows.
import { describe, expect, it } from 'vitest';
import zh from '../../src/i18n/zh-CN.json';
import en from '../../src/i18n/en.json';
import { createCatalogue } from '../../src/i18n/catalogue';
import { flatten } from '../../src/i18n/translate';

const PLURAL = /_(one|other)$/;
/** English needs a ready-made counted phrase here where Chinese takes the bare number. */
const PLACEHOLDER_EXCEPTIONS = new Set(['home.sub', 'home.restored.title', 'onboard.folders.picked']);

const zhPairs = flatten(zh);
const enPairs = flatten(en);
const zhKeys = new Set(zhPairs.map(([k]) => k));
const enBase = (k: string) => k.replace(PLURAL, '');
const placeholders = (t: string) => [...new Set([...t.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]))].sort();

describe('dictionaries', () => {
  it('have the same tree, apart from plural variants and the English-only act texts', () => {
    const enKeys = new Set(enPairs.map(([k]) => enBase(k)).filter((k) => !k.startsWith('act.')));
    const onlyZh = [...zhKeys].filter((k) => !enKeys.has(k));
    const onlyEn = [...enKeys].filter((k) => !zhKeys.has(k));
    expect({ onlyZh, onlyEn }).toEqual({ onlyZh: [], onlyEn: [] });
  });

  it('give every counted English key both variants', () => {
    const counted = new Map<string, Set<string>>();
    for (const [k] of enPairs) {
      const m = PLURAL.exec(k);
      if (m) counted.set(enBase(k), (counted.get(enBase(k)) ?? new Set()).add(m[1]));
    }
    const halves = [...counted].filter(([, forms]) => forms.size !== 2).map(([k]) => k);
    expect(halves).toEqual([]);
  });

  it('use the same placeholder names in both languages', () => {
    const zhText = new Map(zhPairs);
    const differ: string[] = [];
    for (const [k, t] of enPairs) {
      const base = enBase(k);
      const z = zhText.get(base) ?? zhText.get(k);
      if (z === undefined || PLACEHOLDER_EXCEPTIONS.has(base)) continue;
      const want = placeholders(z);
      const got = placeholders(t);
      const same = (a: string[], b: string[]) => a.join(',') === b.join(',');
      // an English singular may spell the number out instead of showing count
      const ok = same(got, want) || (k.endsWith('_one') && same(got, want.filter((n) => n !== 'count')));
      if (!ok) differ.push(`${k}: zh ${want.join(',')} / en ${got.join(',')}`);
    }
    expect(differ).toEqual([]);
  });

  it('hold only texts and no markup but the four spans', () => {
    const bad = [...zhPairs, ...enPairs].filter(([, t]) => /<(?!\/?(b|g|r)>|br\/>)/.test(t)).map(([k]) => k);
    expect(bad).toEqual([]);
  });
});

describe('dictionary contents', () => {
  // The namespaces of the catalogue; every text belongs to one of them. Which
  // keys each holds is checked against the other language above, so a key
  // dropped from one dictionary, or a plural variant left out, fails there.
  const NAMESPACES = [
    'common', 'settings', 'nav', 'shell', 'act', 'confirm', 'home', 'onboard', 'index', 'search', 'tasks', 'files',
    'mail', 'mailb', 'smart', 'savedlg', 'ixinfo', 'notedlg', 'state', 'unit', 'err', 'msg', 'v2', 'update', 'tools',
    'adv',
  ];
  const namespaces = (pairs: [string, string][]) =>
    [...new Set(pairs.map(([k]) => k.split('.')[0]).filter((ns) => ns !== 'brand'))].sort();

  it('hold the known namespaces and nothing else, act in English only', () => {
    expect(namespaces(enPairs)).toEqual([...NAMESPACES].sort());
    expect(namespaces(zhPairs)).toEqual(NAMESPACES.filter((ns) => ns !== 'act').sort());
    expect(Object.keys(zh)).not.toContain('act');
  });

  it('give every text some words in both languages', () => {
    const empty = [...zhPairs, ...enPairs].filter(([, t]) => t.trim() === '').map(([k]) => k);
    expect(empty).toEqual([]);
  });
});

describe('catalogue look-up', () => {
  const zhCat = createCatalogue('zh-CN');
  const enCat = createCatalogue('en');
  const cats = { 'zh-CN': zhCat, en: enCat };

  it.each([
    ['en', 'unit.file', { count: 1, n: '1' }, '1 file'],
    ['en', 'unit.file', { count: 0, n: '0' }, '0 files'],
    ['en', 'unit.file', { count: 2, n: '2' }, '2 files'],
    ['zh-CN', 'unit.file', { count: 1, n: '1' }, '1 个文件'],
    ['en', 'state.ago.min', { count: 1 }, '1 min ago'],
    ['en', 'state.prodBrowserTitle', {}, 'Cannot start Morvanta AI File Manager'],
    ['zh-CN', 'state.prodBrowserTitle', {}, '无法启动览匣'],
    ['en', 'shell.chip.running', { count: 3 }, '3 tasks running'],
    ['zh-CN', 'common.listSep', {}, '、'],
    ['en', 'confirm.storageRemove.text', { count: 0 }, 'Only this location\'s entry is removed. Nothing has been saved there yet. You can add the location again later.'],
    ['zh-CN', 'confirm.storageRemove.text', { count: 0 }, '只删除这个位置的登记。这个位置里还没有存过文件。以后插上可以重新添加。'],
    ['zh-CN', 'confirm.storageRemove.text', { count: 2 }, '只删除这个位置的登记。里面已经存的 2 份文件不动。以后插上可以重新添加。'],
    ['en', 'savedlg.leadKeep', { count: 2 }, 'The original files stay where they are.'],
    ['zh-CN', 'savedlg.leadKeep', { count: 2 }, '原文件留在原处不动。'],
    ['zh-CN', 'savedlg.sum', { total: 2, fw: '2 个文件', lw: '1 个位置' }, '共 <b>2</b> 份：2 个文件 × 1 个位置'],
    ['en', 'savedlg.sum', { total: 1, count: 1, fw: '1 file', lw: '1 location' }, '<b>1</b> copy in total: 1 file × 1 location'],
    ['en', 'common.listSep', {}, ', '],
  ] as const)('%#: %s %s %j', (lang, key, args, want) => {
    expect(cats[lang].t(key, { replace: args, count: (args as { count?: number }).count })).toBe(want);
  });

  it('a counted English key without a count falls back to the Chinese text', () => {
    expect(enCat.t('unit.file', { replace: { n: '4' } })).toBe('4 个文件');
  });

  it('inserts a value holding "<" as it is', () => {
    expect(enCat.t('state.page.page', { replace: { n: '<b>1</b>' } })).toBe('page <b>1</b>');
  });
});
