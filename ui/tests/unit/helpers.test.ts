import { describe, expect, it } from 'vitest';
import {
  agoText, figureText, fileStateStyle, libraryFigures, pageLabel, perfFigures, recentByModified,
} from '../../src/helpers/labels';
import { sizeText } from '../../src/helpers/size';
import {
  addSourceFolder, DRIVE_ASK_AGAIN_MS, DRIVE_PATIENCE_MS, openFileAt, runCommand, runSearch, saveNote, type HelperDeps,
} from '../../src/helpers/commands';
import { breakableName, nameParts } from '../../src/helpers/nameBreaks';
import { WRAP_MARK } from '../../src/i18n/markup';
import type { Notice } from '../../src/bridge/snapshotStore';
import type { GuiSnapshot } from '../../src/bridge/snapshotStore';

const MIN = 60_000;
const DAY = 86_400_000;

describe('agoText', () => {
  // Noon, so that 61 minutes back stays on the same day.
  const now = new Date(2026, 5, 15, 12, 0, 0).getTime();
  it.each([
    ['future', now + 5 * MIN, { key: 'state.ago.now' }],
    ['30 s', now - 30_000, { key: 'state.ago.now' }],
    ['59 min', now - 59 * MIN, { key: 'state.ago.min', args: { count: 59 } }],
    ['61 min same day', now - 61 * MIN, { key: 'state.ago.today', args: { time: '10:59' } }],
    ['1 day', now - DAY, { key: 'state.ago.yesterday', args: { time: '12:00' } }],
    ['29 days', now - 29 * DAY, { key: 'state.ago.day', args: { count: 29 } }],
    ['45 days', now - 45 * DAY, { key: 'state.ago.month', args: { count: 1 } }],
    ['400 days', now - 400 * DAY, { text: '2025-05-11' }],
  ])('%s', (_name, at, want) => {
    expect(agoText(at, now, 'zh-CN')).toEqual(want);
  });
});

describe('pageLabel', () => {
  it.each([
    ['scan.PNG', 3, null],
    ['photo.jpeg', 1, null],
    ['a.xlsx', 2, { key: 'state.page.sheet', args: { n: 2 } }],
    ['deck.PPTX', 7, { key: 'state.page.slide', args: { n: 7 } }],
    ['report.pdf', 5, { key: 'state.page.page', args: { n: 5 } }],
    ['nodot', 4, { key: 'state.page.page', args: { n: 4 } }],
  ])('%s at %i', (name, n, want) => {
    expect(pageLabel(name, n)).toEqual(want);
  });
});

describe('fileStateStyle', () => {
  it.each([
    ['needs_ocr with AI', { state: 'needs_ocr' }, true, 'state.file.needsOcr', 'var(--c-ai-soft)'],
    ['needs_ocr without AI', { state: 'needs_ocr' }, false, 'state.file.needsOcrNoAi', '#eef0f3'],
    ['legacy', { state: 'legacy' }, true, 'state.file.legacy', '#eef0f3'],
    ['legacy with a newer copy', { state: 'legacy', hasNewFormat: true }, true, 'state.file.legacyHasNew', '#eef0f3'],
    ['semantic', { state: 'semantic' }, false, 'state.file.semantic', '#dcf5f1'],
  ])('%s', (_n, file, ai, label, bg) => {
    const s = fileStateStyle(file, ai);
    expect(s.label).toBe(label);
    expect(s.bg).toBe(bg);
  });
});

describe('libraryFigures', () => {
  it('counts searchable files with those searchable by meaning, sources and tasks', () => {
    const snap: GuiSnapshot = {
      fileSummary: { total: 20, keyword: 5, semantic: 3, needsOcr: 2, failed: 1, retrying: 4, offline: 1, cloud: 0, legacy: 2, queued: 6 },
      sources: [
        { status: 'ok', discovered: 10, total: 12 },
        { status: 'scanning', discovered: 9, total: 3 },
      ],
      tasks: [{ status: 'running' }, { status: 'running' }, { status: 'waiting_engine' }, { status: 'failed' }, { status: 'queued' }],
    };
    expect(libraryFigures(snap)).toEqual({
      total: 20, keyword: 8, semantic: 3, needsOcr: 2, offline: 1, cloud: 0, legacy: 2, queued: 6,
      failed: 1, retrying: 4, scanning: true, discovered: 19, estimate: 21, running: 2, waiting: 1, failedTasks: 1,
    });
  });

  it('gives zeros for a snapshot without a summary', () => {
    const f = libraryFigures({ firstRun: false });
    expect([f.total, f.keyword, f.failed, f.running, f.scanning]).toEqual([0, 0, 0, 0, false]);
  });

  it('orders recent files newest first and keeps n', () => {
    const files = [{ id: 'a', modifiedAt: 1 }, { id: 'b', modifiedAt: 3 }, { id: 'c', modifiedAt: 2 }];
    expect(recentByModified(files, 2).map((f) => f.id)).toEqual(['b', 'c']);
  });
});

describe('perfFigures', () => {
  const base: GuiSnapshot = {
    fileSummary: { queued: 4, needsOcr: 3, keyword: 7 },
    copySummary: { pending: 2 },
    engine: { status: 'not_installed' },
  };
  it('without a sample shows nothing measured and keeps the queue figures', () => {
    const p = perfFigures({ ...base, perf: null });
    expect([figureText(p.cpu), figureText(p.dbMB), figureText(p.queue.parsing)]).toEqual(['—', '—', '4']);
    expect(p.real).toBe(false);
    expect([p.cpu, p.memCore, p.memEngine, p.rate, p.dbMB, p.vectors]).toEqual([null, null, null, null, null, null]);
    expect(p.queue).toEqual({ parsing: 4, ocr: 0, ocrWaitingEngine: 3, embed: 0, uploading: 2 });
  });
  it('with a sample shows its figures', () => {
    const p = perfFigures({
      ...base,
      engine: { status: 'ready' },
      tasks: [{ id: 'e1', kind: 'embed', status: 'running', done: 2, total: 8, cancelled: 1 }, { id: 'e2', kind: 'embed', status: 'queued', done: 0, total: 3 }],
      perf: { cpu: 12, memCore: 140, memEngine: 0, dbMb: 1.5, vectors: 30, rate: { parse: 5, ocr: 0, embed: 1 }, engineProc: 'x', engineState: 'idle' },
    });
    expect(p.real).toBe(true);
    expect([p.cpu, p.dbMB, p.vectors]).toEqual([12, 1.5, 30]);
    expect(p.engineProc).toEqual({ key: 'state.proc.idle' });
    expect(p.queue).toEqual({ parsing: 4, ocr: 3, ocrWaitingEngine: 0, embed: 8, uploading: 2 });
  });
  it('counts as embedding only the files whose embedding is still to run', () => {
    // 18 scans read to no text: state "keyword", their embedding done, nothing left to wait for
    const cases: [string, unknown[], number][] = [
      ['embeddings done, texts without passages', [{ id: 'e', kind: 'embed', status: 'done', done: 18, total: 18 }], 0],
      ['no task at all', [], 0],
      ['one embedding running, another batch cancelled', [{ id: 'a', kind: 'embed', status: 'running', done: 1, total: 2 },
        { id: 'b', kind: 'embed', status: 'cancelled', done: 0, total: 5, cancelled: 5 }], 1],
      ['held while the AI features are off', [{ id: 'h', kind: 'embed', status: 'paused', done: 0, total: 4 }], 4],
      ['other kinds of work', [{ id: 'o', kind: 'ocr', status: 'queued', done: 0, total: 6 }], 0],
    ];
    for (const [name, tasks, embed] of cases) {
      const p = perfFigures({ fileSummary: { keyword: 18 }, engine: { status: 'ready' }, tasks, perf: null });
      expect(p.queue.embed, name).toBe(embed);
    }
  });
});

describe('size text', () => {
  it.each([
    [1023, false, '1023 KB'],
    [1024, false, '1024 KB'],
    [1024, true, '1 MB'],
    [1100, false, '1.1 MB'],
    [1536, false, '1.5 MB'],
    [2048, false, '2 MB'],
    [2048, true, '2 MB'],
    [5_000_000, false, '4,882.8 MB'],
    [-3, false, '0 KB'],
  ])('%i KB (from exact MB: %s)', (kb, exact, want) => {
    expect(sizeText(kb, exact, 'en')).toBe(want);
  });
});

function fakeDeps(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, unknown][] = [];
  const notices: Notice[] = [];
  const deps: HelperDeps = {
    call: async (cmd, args = {}) => {
      calls.push([cmd, args]);
      return answer(cmd, args as Record<string, unknown>);
    },
    notice: (n) => notices.push(n),
    t: (key, args) => `${key}${args ? JSON.stringify(args) : ''}`,
  };
  return { deps, calls, notices };
}

describe('runSearch', () => {
  it.each([
    ['   ', false],
    ['!!!', false],
    ['？。…', false],
    ['a', true],
    ['发票', true],
  ])('%j is searched: %s', async (q, searched) => {
    const { deps, calls } = fakeDeps(() => ({ q, mode: 'keyword', hits: [{ fileId: 'f' }], ms: 3, expanded: [], synUsed: [] }));
    const r = await runSearch(q, 'keyword', deps);
    expect(calls.length).toBe(searched ? 1 : 0);
    expect(r.hits.length).toBe(searched ? 1 : 0);
    expect(r.q).toBe(q);
  });

  it('a failed search gives the empty result and one warning', async () => {
    const { deps, notices } = fakeDeps(() => {
      throw { code: 'E_X', msg: '搜索失败' };
    });
    const r = await runSearch('合同', 'semantic', deps);
    expect(r).toEqual({ q: '合同', mode: 'semantic', hits: [], ms: 0, expanded: [], synUsed: [] });
    expect(notices).toEqual([{ kind: 'warn', text: '搜索失败' }]);
  });
});

describe('openFileAt', () => {
  it.each([
    ['PDF at 5 without a jump', 'a.pdf', 5, { jumped: false, page: 5 }, 'info', 'state.open.notJumpedPdf'],
    ['PDF at 5 with a jump', 'a.PDF', 5, { jumped: true, page: 5 }, 'ok', 'state.open.jumped'],
    ['DOCX at 5', 'b.docx', 5, { jumped: false, page: 5 }, 'info', 'state.open.notJumped'],
    ['page 1 without a jump', 'a.pdf', 1, { jumped: false, page: 1 }, null, null],
    ['page 0', 'a.pdf', 0, { jumped: false, page: 0 }, null, null],
  ])('%s', async (_n, name, page, reply, kind, key) => {
    const { deps, calls, notices } = fakeDeps(() => reply);
    await openFileAt('f1', name, page, deps);
    expect(calls).toEqual([['files.open', { id: 'f1', page }]]);
    if (kind === null) expect(notices).toEqual([]);
    else {
      expect(notices.length).toBe(1);
      expect(notices[0].kind).toBe(kind);
      expect(notices[0].text.startsWith(key!)).toBe(true);
      expect(notices[0].text).toContain(`"page":${page}`);
    }
  });

  it('a failure to open becomes a warning', async () => {
    const { deps, notices } = fakeDeps(() => {
      throw { code: 'E_OPEN', msg: '找不到这个文件' };
    });
    await openFileAt('f1', 'a.pdf', 3, deps);
    expect(notices).toEqual([{ kind: 'warn', text: '找不到这个文件' }]);
  });
});

describe('runCommand and the result wrappers', () => {
  it('a failing command shows one warning and resolves', async () => {
    const { deps, notices } = fakeDeps(() => {
      throw { code: 'E_BUSY', msg: '正忙' };
    });
    await expect(runCommand('index.pause', { on: true }, deps)).resolves.toBeUndefined();
    expect(notices).toEqual([{ kind: 'warn', text: '正忙' }]);
  });

  it('saving a note without an id sends the empty id', async () => {
    const { deps, calls } = fakeDeps(() => null);
    expect(await saveNote(undefined, 't', 'b', deps)).toEqual({ ok: true, data: null });
    expect(calls).toEqual([['note.save', { id: '', title: 't', body: 'b' }]]);
  });
});

describe('addSourceFolder', () => {
  const notAnswering = (mayAnswer?: boolean) => ({
    code: 'E_IO', key: 'err.core.driveNotAnswering', msg: '/nas/a 所在的磁盘没有响应',
    args: mayAnswer === undefined ? { path: '/nas/a' } : { path: '/nas/a', mayAnswer },
  });
  // Each case: the command's answers in turn (an object is thrown, null
  // succeeds), and what the person is told. The clock moves by each wait.
  it.each([
    ['added at once: nothing said', [null], 1, []],
    ['a drive that answers on the third ask: told once that it is waited for',
      [notAnswering(true), notAnswering(true), null], 3, ['info']],
    ['a drive with no look under way: refused at once', [notAnswering()], 1, ['warn']],
    ['another failure: refused at once', [{ code: 'E_NOT_FOUND', msg: '文件夹不存在' }], 1, ['warn']],
    ['a drive that turns out hung while waited for', [notAnswering(true), notAnswering(false)], 2, ['info', 'warn']],
    ['a drive still silent after the patience', Array(100).fill(notAnswering(true)), DRIVE_PATIENCE_MS / DRIVE_ASK_AGAIN_MS + 1,
      ['info', 'warn']],
  ])('%s', async (_n, answers, asks, told) => {
    let at = 0;
    const { deps, calls, notices } = fakeDeps(() => {
      const a = answers[calls.length - 1];
      if (a !== null) throw a;
      return true;
    });
    await expect(addSourceFolder('/nas/a', deps, async (ms) => { at += ms; }, () => at)).resolves.toBeUndefined();
    expect(calls).toEqual(Array(asks).fill(['fs.add_folder', { path: '/nas/a' }]));
    expect(notices.map((n) => n.kind)).toEqual(told);
    if (told[0] === 'info') expect(notices[0].key).toBe('msg.folder.waitingForDrive');
  });
});

describe('perfMark', () => {
  it('measures from arrival through the frame after the commit and the step after its paint, and only known data', async () => {
    const { markArrival, perfMark, perfSummary } = await import('../../src/helpers/perfMark');
    const frames: (() => void)[] = [];
    const frame = (cb: () => void) => void frames.push(cb);
    let clock = 100;
    const data = {};
    markArrival(data, 40);
    perfMark('t.case', data, frame, () => clock);
    perfMark('t.case', {}, frame, () => clock); // never arrived: nothing measured
    expect(frames.length).toBe(1);
    frames.shift()!();
    expect(perfSummary('t.case')).toBeNull(); // one frame is not yet the paint
    clock = 112;
    frames.shift()!();
    expect(perfSummary('t.case')).toEqual({ count: 1, median: 72, p95: 72, max: 72 });
  });

  it('measures from arrival to the commit at once, and only known data', async () => {
    const { commitMark, markArrival, perfSummary } = await import('../../src/helpers/perfMark');
    const data = {};
    markArrival(data, 40);
    commitMark('t.commit', data, () => 53);
    commitMark('t.commit', {}, () => 99);
    commitMark('t.commit', null, () => 99);
    expect(perfSummary('t.commit')).toEqual({ count: 1, median: 13, p95: 13, max: 13 });
  });
});

describe('nameParts', () => {
  it.each([
    ['eptex_resume_for_the_quarterly.txt', ['eptex_', 'resume_', 'for_', 'the_', 'quarterly.', 'txt']],
    // a path breaks after each folder, and a Chinese folder name stays whole
    ['/home/ann/lib/笔记/note-5.md', ['/', 'home/', 'ann/', 'lib/', '笔记/', 'note-', '5.', 'md']],
    ['D:\\Reports\\季度预算.xlsx', ['D:', '\\', 'Reports\\', '季度预算.', 'xlsx']],
    ['BudgetReview2026(final).pdf', ['Budget', 'Review', '2026', '(final)', '.', 'pdf']],
    // digits next to Chinese stay with it, so the part moves to the next line whole
    ['/资料/2026年度资料汇总/第3季度.xlsx', ['/', '资料/', '2026年度资料汇总/', '第3季度.', 'xlsx']],
    ['v2报告_2026年.pdf', ['v', '2报告_', '2026年.', 'pdf']],
  ])('%j', (name, parts) => {
    expect(nameParts(name)).toEqual(parts);
    expect(nameParts(name).join('')).toBe(name);
    expect(breakableName(name).split(WRAP_MARK)).toEqual(parts);
  });
});
