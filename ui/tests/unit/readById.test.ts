import { describe, expect, it } from 'vitest';
import { fileRefreshKey, readFilesById, recentFile, type ReadDeps } from '../../src/features/files/readById';

function backEnd(fail?: unknown) {
  const calls: Record<string, unknown>[] = [];
  const deps: ReadDeps = {
    call: async (_cmd, args) => {
      calls.push(args);
      if (fail !== undefined) throw fail;
      return (args.ids as string[]).map((id) => ({ id, name: id, ext: 'txt' }));
    },
    t: (k) => k,
  };
  return { deps, calls };
}

const ids = (n: number, p = 'f') => Array.from({ length: n }, (_, i) => `${p}${i}`);

describe('readFilesById', () => {
  it('reads 150 ids with 60 repeats in one call of 90, first-seen order', async () => {
    const { deps, calls } = backEnd();
    const list = [...ids(90), ...ids(60).reverse()];
    const r = await readFilesById(list, deps);
    expect(calls).toEqual([{ ids: ids(90) }]);
    expect(r.ok && r.data.length).toBe(90);
  });

  it.each([
    ['101 distinct ids', ids(101)],
    ['an id of 43 Chinese characters (129 bytes)', ['ok', '文'.repeat(43)]],
    ['an empty id', ['a', '']],
    ['an id that is not text', ['a', 7]],
  ])('refuses %s without a call', async (_n, list) => {
    const { deps, calls } = backEnd();
    expect(await readFilesById(list, deps)).toEqual({ ok: false, msg: 'state.meta.tooMany' });
    expect(calls).toEqual([]);
  });

  it('takes 42 Chinese characters (126 bytes) and answers an empty list without a call', async () => {
    const { deps, calls } = backEnd();
    expect((await readFilesById(['文'.repeat(42)], deps)).ok).toBe(true);
    expect(await readFilesById([], deps)).toEqual({ ok: true, data: [] });
    expect(calls).toHaveLength(1);
  });

  it.each([
    ['an error value gives its text', { code: 'E_X', msg: 'disk gone' }, 'disk gone'],
    ['anything else gives the general text', new TypeError('fetch failed'), 'state.meta.readFail'],
  ])('%s', async (_n, err, want) => {
    const { deps } = backEnd(err);
    expect(await readFilesById(['a'], deps)).toEqual({ ok: false, msg: want });
  });
});

describe('a file by id', () => {
  const base = { real: true, fileSummary: { total: 5, keyword: 3, semantic: 0, needsOcr: 1, failed: 0, offline: 0, queued: 2 }, tasks: [] };
  it.each([
    ['a push that moves no state count', { ...base, tasks: [{ kind: 'scan' }], fileSummary: { ...base.fileSummary, total: 6, queued: 1 } }, false],
    ['a file that failed', { ...base, fileSummary: { ...base.fileSummary, failed: 1 } }, true],
    ['a file read by meaning', { ...base, fileSummary: { ...base.fileSummary, semantic: 1 } }, true],
    ['a source gone offline', { ...base, fileSummary: { ...base.fileSummary, offline: 1 } }, true],
    ['the sample turning real', { ...base, real: false }, true],
  ])('is read again after %s: %s', (_n, next, again) => {
    expect(fileRefreshKey(next) !== fileRefreshKey(base)).toBe(again);
  });

  it('takes a recent file from the snapshot, and nothing for no id', () => {
    const snap = { recentFiles: [{ id: 'a', name: 'x', ext: 'md' }, null] };
    expect(recentFile(snap, 'a')?.name).toBe('x');
    expect(recentFile(snap, 'b')).toBeUndefined();
    expect(recentFile(snap, undefined)).toBeUndefined();
    expect(recentFile({ recentFiles: 'x' }, 'a')).toBeUndefined();
  });
});
