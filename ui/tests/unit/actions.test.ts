import fs from 'node:fs';
import path from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { actionTable } from '../../src/actions/actionTable';
import { actionTooltip } from '../../src/actions/tooltip';
import { PLACEHOLDERS } from '../../src/features/placeholders';
import { BRAND } from '../../src/i18n/brand';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import en from '../../src/i18n/en.json';

const srcDir = path.resolve(__dirname, '../../src');

function sources(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.(tsx?|css)$/.test(e.name) ? [p] : [];
  });
}

const files = sources(srcDir).map((p) => ({ p, text: fs.readFileSync(p, 'utf8') }));
const ids = Object.keys(actionTable);
const rows = actionTable as Record<string, { effectKey?: string; effect: string; page: string; label: string }>;

afterAll(() => applyLanguage('zh-CN'));

describe('action table', () => {
  it('holds 160 rows, each with a Chinese page, label and effect', () => {
    expect(ids.length).toBe(160);
    for (const id of ids) {
      const r = rows[id];
      for (const text of [r.page, r.label, r.effect]) expect(text, id).toMatch(/[\u4e00-\u9fff]/);
    }
  });

  it('has an English text for every row without an effect key', () => {
    const act = (en as { act: Record<string, unknown> }).act;
    const missing = ids.filter((id) => !rows[id].effectKey).filter((id) => {
      const v = id.split('.').reduce<unknown>((o, k) => (o as Record<string, unknown> | undefined)?.[k], act);
      return typeof v !== 'string';
    });
    expect(missing).toEqual([]);
  });

  it('names a row for every action button of the page', () => {
    const used = new Set<string>();
    for (const { text } of files) {
      for (const m of text.matchAll(/<ActionButton[^>]*?\bid="([^"]+)"/g)) used.add(m[1]);
    }
    expect([...used].filter((id) => !(id in actionTable))).toEqual([]);
    expect(used.size).toBeGreaterThan(5);
  });

  it('has every row used by a control, or owned by a screen still to come', () => {
    const owned = Object.values(PLACEHOLDERS).flatMap((c) => c.owns);
    const inCode = (id: string) =>
      files.some(({ p, text }) => !p.endsWith('actionTable.ts') && !p.endsWith('placeholders.tsx') && text.includes(`"${id}"`));
    const unused = ids.filter((id) => !inCode(id) && !owned.some((o) => (o.endsWith('.') || o.endsWith('_') ? id.startsWith(o) : id === o)));
    expect(unused).toEqual([]);
  });
});

describe('actionTooltip', () => {
  it.each([
    ['zh-CN', 'top.note', `在任何页面写一条随手笔记，${BRAND.zh}会像文件一样为它建立索引`],
    ['en', 'top.note', `Write a quick note from any page; ${BRAND.en} indexes it like a file`],
    ['zh-CN', 'nav.page', '切换页面'],
    ['en', 'adv.reindex.start', 'Rebuilds the keyword index; original files and the search-by-meaning index stay unchanged'],
  ])('%s %s', (lang, id, want) => {
    applyLanguage(lang);
    expect(actionTooltip(id)).toBe(want);
  });

  it('takes the effect key in Chinese too', () => {
    applyLanguage('zh-CN');
    expect(actionTooltip('adv.reindex.start')).toBe(catalogue.t('adv.reindex.effect', { lng: 'zh-CN' }));
    expect(actionTooltip('adv.reindex.start')).not.toBe(rows['adv.reindex.start'].effect);
  });

  it('refuses a name without a row', () => {
    expect(() => actionTooltip('top.nothing')).toThrow(/without a row/);
  });
});

describe('page sources', () => {
  it('never insert markup from text', () => {
    const bad = files.filter(({ text }) => /dangerouslySetInnerHTML|\.innerHTML\b|outerHTML\s*=|insertAdjacentHTML/.test(text)).map(({ p }) => path.relative(srcDir, p));
    expect(bad).toEqual([]);
  });
});
