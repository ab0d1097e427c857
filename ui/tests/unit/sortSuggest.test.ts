import { afterEach, describe, expect, it } from 'vitest';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import {
  applyStep, doneText, mergeTicked, neededIds, readSuggestReply, slices, type SuggestGroup,
} from '../../src/features/smart/sortModel';

const t = (k: string, a: Record<string, unknown> = {}) =>
  catalogue.t(k, typeof a.count === 'number' ? { replace: a, count: a.count } : { replace: a }) as string;

afterEach(() => applyLanguage('zh-CN'));

const ids = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => `${prefix}${i}`);
const group = (key: string, files: string[], over: Partial<SuggestGroup> = {}): SuggestGroup => ({
  key, name: key, words: [key.toLowerCase()], files, count: files.length, scenes: [], byRule: 1, extra: 2, color: 'green',
  on: true, open: false, shown: 100, ...over,
});

describe('sort-for-me reply and look-ups', () => {
  it('reads a reply with every group ticked and closed; a wrongly shaped one is nothing', () => {
    const r = readSuggestReply({ groups: [{ key: 'g1', name: '合同', words: ['合同'], files: ['a', 7, 'b'], color: 'teal' }, null],
      other: ['c'], total: 3 });
    expect(r?.groups).toEqual([{ key: 'g1', name: '合同', words: ['合同'], files: ['a', 'b'], count: 2, scenes: [], byRule: -1,
      extra: -1, color: 'teal', on: true, open: false, shown: 100 }]);
    expect(r?.skipped).toBe(0);
    expect(readSuggestReply({ groups: 'x' })).toBeNull();
    expect(readSuggestReply(null)).toBeNull();
  });

  it('asks for the first three of a closed group, the shown ones of an open group, then the open others, once each', () => {
    const a = group('A', ['x', 'y', 'z', 'w']);
    const b = group('B', ids('b', 250), { open: true });
    expect(neededIds([a, b], ['o1', 'x'], false, 100, new Set())).toHaveLength(3 + 100);
    expect(neededIds([a, b], ['o1', 'x'], true, 100, new Set(['y'])).slice(0, 3)).toEqual(['x', 'z', 'b0']);
    expect(neededIds([a, b], ['o1', 'x'], true, 100, new Set()).at(-1)).toBe('o1');
    // "show 100 more" twice: 200, then all 250, read in slices of at most 100
    for (const [shown, want] of [[200, 200], [300, 250]] as const) {
      const need = neededIds([{ ...b, shown }], [], false, 100, new Set());
      expect(need).toHaveLength(want);
      expect(slices(need).map((s) => s.length)).toEqual(want === 200 ? [100, 100] : [100, 100, 50]);
    }
  });
});

describe('merging and applying', () => {
  it('merges ticked A, B, C into A: its members first, then the new ones; counts hidden; unticked kept', () => {
    const gs = [group('A', ['1', '2']), group('X', ['9'], { on: false }), group('B', ['2', '3'], { scenes: ['s'] }), group('C', ['4', '1'])];
    const out = mergeTicked(gs);
    expect(out.map((g) => g.key)).toEqual(['A', 'X']);
    expect(out[0]).toMatchObject({ name: 'A', color: 'green', files: ['1', '2', '3', '4'], words: ['a', 'b', 'c'], scenes: ['s'],
      count: 4, byRule: -1, extra: -1, open: true });
    expect(mergeTicked([group('A', ['1']), group('B', ['2'], { on: false })])).toHaveLength(2);
  });

  it.each([
    ['nothing ticked', [group('A', ['1'], { on: false })], null],
    ['a ticked group named by spaces', [group('A', ['1']), group('B', ['2'], { name: '   ' })], { error: '请给每一组起个名字' }],
    ['the nameless group unticked', [group('A', ['1'], { name: ' 合同 ' }), group('B', ['2'], { name: ' ', on: false })],
      { groups: [{ name: '合同', words: ['a'], files: ['1'], color: 'green' }] }],
  ])('apply with %s', (_n, gs, want) => {
    expect(applyStep(gs, t)).toEqual(want);
  });

  it.each([
    ['zh-CN', [{ id: 'f1', name: '合同' }, { id: 'f2', name: '合同 2' }], '已建好 2 个智能文件夹。文件本身没动，硬盘上还是原来那 1 份。其中 “合同 2” 因为重名自动加了编号。'],
    ['en', [{ id: 'f1', name: '合同' }], 'Created 1 smart folder. The files did not move, and there is still only 1 copy on disk.'],
  ])('%s toast names the folders the back end numbered', (lang, created, want) => {
    applyLanguage(lang);
    expect(doneText(created, [{ name: '合同' }, { name: '合同' }], t).replace(/\s+/g, ' ')).toBe(want.replace(/\s+/g, ' '));
  });
});
