import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { formatNumber } from '../../src/i18n/format';
import { debounced } from '../../src/features/tools/debounce';
import { PICK_WAIT_MS } from '../../src/features/tools/toolParts';
import {
  smartPicks, citedEntry, distinctPages, extraKB, moreGroups, reportMarkdown, sizeText, summaryMarkdown, summaryNote, type DupGroup,
} from '../../src/features/tools/toolsLogic';

const t = (k: string, a: Record<string, unknown> = {}) => catalogue.t(k, { replace: a, ...(typeof a.count === 'number' ? { count: a.count } : {}) }) as string;
afterEach(() => applyLanguage('zh-CN'));

describe('duplicate sizes and paging', () => {
  const copies = (n: number) => Array.from({ length: n }, (_, i) => ({ fileId: `f${i}`, name: 'a', ext: 'txt', path: `/p/${i}`, sourceId: 's', modifiedAt: i }));
  it('three copies of 2048 KB use 4 MB extra and show 2 MB each', () => {
    applyLanguage('en');
    const g: DupGroup[] = [{ key: 'k', sizeKB: 2048, copies: copies(3) }];
    const fmt = (n: number) => formatNumber(n, 'en');
    expect(sizeText(extraKB(g), fmt)).toBe('4 MB');
    expect(t('tools.dup.copies', { count: 3, size: sizeText(2048, fmt) })).toBe('3 copies, 2 MB each');
  });

  it.each([
    [1536, 'en', '1.5 MB'],
    [1023, 'en', '1,023 KB'],
    [1024, 'en', '1 MB'],
    [0, 'en', '0 KB'],
  ])('%d KB → %s', (kb, lang, want) => expect(sizeText(kb, (n) => formatNumber(n, lang))).toBe(want));

  it('45 groups: 20 shown, then 20 more, then 5, then none', () => {
    const offers: number[] = [];
    for (let shown = 20; ; shown += 20) {
      const n = moreGroups(45, shown);
      if (n === 0) break;
      offers.push(n);
    }
    expect(offers).toEqual([20, 5]);
  });
});

describe('citations', () => {
  it.each([[0, null], [1, 'a'], [2, 'b'], [3, null], [1.5, null]])('src %d', (src, want) => {
    expect(citedEntry({ text: 'x', src, page: 1 }, ['a', 'b'])).toBe(want);
  });
  it('lists each page once in order of first appearance', () => {
    expect(distinctPages([{ page: 3 }, { page: 1 }, { page: 3 }, { page: 2 }])).toEqual([3, 1, 2]);
  });
});

describe('markdown', () => {
  it('summary and its note, in English', () => {
    applyLanguage('en');
    const md = summaryMarkdown([{ text: 'Penalty is 5%', src: 1, page: 2 }, { text: '<b>raw</b>', src: 1, page: 3 }], t);
    expect(md).toBe('- Penalty is 5% (p. 2)\n- <b>raw</b> (p. 3)');
    expect(summaryNote('contract', 'pdf', md, t)).toEqual({
      title: 'Key points: contract',
      body: `${md}\n\nWritten by AI from “contract.pdf”. Check the original before using it.`,
    });
  });

  it('weekly report with an empty section', () => {
    applyLanguage('en');
    const md = reportMarkdown({
      tpl: 'weekly',
      sections: [
        { key: 'done', lines: [{ text: 'Signed the lease', src: 2, page: 1 }] },
        { key: 'progress', lines: [] },
        { key: 'next', lines: [{ text: 'Pay the deposit', src: 1, page: 4 }] },
      ],
      sources: [{ n: 1, fileId: 'a', name: 'budget', ext: 'xlsx' }, { n: 2, fileId: 'b', name: 'lease.PDF', ext: 'pdf' }],
    }, t);
    expect(md).toBe([
      '# Weekly report (draft)',
      '',
      '## Done this week',
      '- Signed the lease (source 2, p. 1)',
      '',
      '## Progress and numbers',
      '> Nothing in this section has a source.',
      '',
      '## Next steps',
      '- Pay the deposit (source 1, p. 4)',
      '',
      '## Sources',
      '1. budget.xlsx',
      '2. lease.PDF',
      '',
      '> This is a draft. Each sentence shows its source. Check the originals and rewrite it in your own words before you hand it in.',
    ].join('\n'));
  });
});

describe('picker', () => {
  it('typing quickly sends one request, 150 ms after the last key', () => {
    vi.useFakeTimers();
    try {
      const sent: string[] = [];
      const ask = debounced<string>(PICK_WAIT_MS, (q) => sent.push(q));
      for (const q of ['i', 'in', 'inv']) {
        ask.push(q);
        vi.advanceTimersByTime(100);
      }
      expect(sent).toEqual([]);
      vi.advanceTimersByTime(49);
      expect(sent).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(sent).toEqual(['inv']);
      ask.push('x');
      ask.cancel();
      vi.advanceTimersByTime(500);
      expect(sent).toEqual(['inv']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a smart folder gives its first six searchable files in list order', () => {
    const items = [
      ...Array.from({ length: 5 }, (_, i) => ({ id: `scan${i}`, state: 'needs_ocr' })),
      ...Array.from({ length: 10 }, (_, i) => ({ id: `f${i}`, state: i % 2 ? 'semantic' : 'keyword' })),
    ];
    expect(smartPicks(items).map((f) => f.id)).toEqual(['f0', 'f1', 'f2', 'f3', 'f4', 'f5']);
  });
});
