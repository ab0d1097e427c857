import { afterEach, describe, expect, it } from 'vitest';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import {
  addBrowsed, ALL_RULES, estimateText, finishCommands, lastPart, pickedFiles, readCandidates, setEstimate, type Candidate,
} from '../../src/features/onboarding/wizardModel';

const t = (k: string, a: Record<string, unknown> = {}) =>
  catalogue.t(k, typeof a.count === 'number' ? { replace: a, count: a.count } : { replace: a }) as string;

afterEach(() => applyLanguage('zh-CN'));

const docs: Candidate = { id: 'c_docs', path: '/home/u/Documents', estimate: 120, recommended: true };

describe('first-run folders', () => {
  it.each([
    ['en', { estimate: 3000 }, 'About 3,000+ files'],
    ['en', { estimate: 0 }, 'About 0 files'],
    ['en', { estimate: 0, counted: false }, 'Counting…'],
    ['en', { estimate: 1 }, 'About 1 file'],
    ['zh-CN', { estimate: 2999 }, '约 2,999 个文件'],
  ])('%s %j reads %s', (lang, over, want) => {
    applyLanguage(lang);
    expect(estimateText({ ...docs, ...over }, t, lang)).toBe(want);
  });

  it.each([
    ['/home/u/Work/', 'Work'],
    ['C:\\Users\\u\\Reports', 'Reports'],
    ['/', '/'],
  ])('names %s by %s', (path, want) => {
    expect(lastPart(path)).toBe(want);
  });

  it('adds a browsed folder once, ticked and counting, and takes its count when it arrives', () => {
    const first = addBrowsed([docs], new Set(), '/mnt/<b x>');
    expect(first.isNew).toBe(true);
    expect(first.list[1]).toMatchObject({ id: '/mnt/<b x>', label: '<b x>', counted: false, estimate: 0 });
    expect([...first.ticked]).toEqual(['/mnt/<b x>']);
    const again = addBrowsed(first.list, new Set(), '/home/u/Documents');
    expect(again.isNew).toBe(false);
    expect(again.list).toHaveLength(2);
    expect([...again.ticked]).toEqual(['c_docs']);
    expect(setEstimate(first.list, '/mnt/<b x>', 3000)[1]).toMatchObject({ estimate: 3000, counted: true });
  });

  it.each([
    ['not installed, install now', true, 'not_installed', ['index.add_sources', 'engine.install']],
    ['already installing', true, 'installing', ['index.add_sources']],
    ['later', false, 'not_installed', ['index.add_sources']],
  ])('finishing (%s) sends %j', (_n, now, status, want) => {
    const cmds = finishCommands([docs, { id: 'c_desktop', path: '/home/u/Desktop' }], new Set(['c_docs']), { ...ALL_RULES }, now, status);
    expect(cmds.map((c) => c.cmd)).toEqual(want);
    expect(cmds[0].args).toEqual({ candidates: [docs], rules: ALL_RULES });
  });

  it.each([
    ['a list of candidates', [docs, { id: 7, path: '/x' }, null, { id: 'c_usb1', path: '/media/u/K', removable: true }], ['c_docs', 'c_usb1']],
    ['an object instead of a list', { candidates: [docs] }, []],
    ['nothing', null, []],
  ])('reads the candidates of %s', (_n, reply, ids) => {
    expect(readCandidates(reply).map((c) => c.id)).toEqual(ids);
  });

  it('sums the counted files of the ticked folders; a folder still counting adds nothing', () => {
    expect(pickedFiles([docs, { id: 'x', path: '/x', estimate: 3000 }, { id: 'y', path: '/y', estimate: 0, counted: false }])).toBe(3120);
    expect(pickedFiles([])).toBe(0);
  });
});
