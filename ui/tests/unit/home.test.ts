import { afterEach, describe, expect, it } from 'vitest';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import {
  attentionFigure, bannerPercent, lastProblem, logSnippet, perfRows, restoreSentence, taskGroups,
} from '../../src/features/home/homeFigures';

const t = (k: string, a: Record<string, unknown> = {}) => catalogue.t(k, { replace: a }) as string;

afterEach(() => applyLanguage('zh-CN'));

describe('task groups', () => {
  it('adds up a kind: 10/20, 5/5 and 0/0 read 15/25, running when one runs', () => {
    const g = taskGroups([
      { kind: 'scan', status: 'done', done: 10, total: 20 },
      { kind: 'scan', status: 'running', done: 5, total: 5 },
      { kind: 'scan', status: 'done', done: 0, total: 0 },
    ], true);
    expect(g).toEqual([{ kind: 'scan', label: 'home.group.scan', done: 15, total: 25, status: 'running', percent: 60 }]);
  });

  it.each([
    ['only queued tasks read queued, not done at 0 of N', [{ kind: 'parse', status: 'queued', done: 0, total: 8 }], 'queued'],
    ['failed outranks waiting and paused', [{ kind: 'parse', status: 'paused' }, { kind: 'parse', status: 'failed' }], 'failed'],
    ['all done', [{ kind: 'parse', status: 'done', done: 3, total: 3 }], 'done'],
  ])('%s', (_n, tasks, status) => {
    expect(taskGroups(tasks, true)[0].status).toBe(status);
  });

  it('keeps the kinds in order, the first install task only, and hides AI kinds without AI', () => {
    const tasks = [
      { kind: 'embed', status: 'running', done: 1, total: 2 },
      { kind: 'engine_install', status: 'running', done: 40, total: 100 },
      { kind: 'engine_install', status: 'failed', done: 0, total: 100 },
      { kind: 'scan', status: 'done', done: 0, total: 0 },
    ];
    expect(taskGroups(tasks, true).map((g) => [g.kind, g.status, g.percent])).toEqual([
      ['engine_install', 'running', 40], ['scan', 'done', 100], ['embed', 'running', 50],
    ]);
    expect(taskGroups(tasks, false).map((g) => g.kind)).toEqual(['scan']);
  });
});

describe('home figures', () => {
  it.each([
    [0, 250, 0, 0],
    [300, 0, 0, 0],
    [300, 150, 300, 50],
  ])('banner with estimate %i, keyword %i, total %i reads %i %%', (estimate, keyword, total, want) => {
    expect(bannerPercent(estimate, keyword, total)).toBe(want);
  });

  it('leaves scans out of the attention figure without AI', () => {
    expect(attentionFigure({ needsOcr: 4, failed: 1, offline: 2 }, true)).toBe(7);
    expect(attentionFigure({ needsOcr: 4, failed: 1, offline: 2 }, false)).toBe(3);
  });

  it.each([
    ['a'.repeat(60), `${'a'.repeat(48)}…`],
    ['b'.repeat(48), 'b'.repeat(48)],
    ['错'.repeat(50), `${'错'.repeat(48)}…`],
  ])('log snippet of %j', (msg, want) => {
    expect(logSnippet(msg)).toBe(want);
  });

  it.each([
    [11, true, 0, '上次没做完的 11 个任务保持“暂停”，到任务中心点“继续全部”接着做。'],
    [0, false, 4, '上次的任务都已处理完；另有 4 个扫描件在等 AI 引擎，装好后自动识别。'],
    [0, false, 0, '上次的任务都已完成。'],
    [2, false, 1, '上次没做完的 2 个任务正在从断点接着做。另有 1 个扫描件在等 AI 引擎，装好后自动识别。'],
  ])('restore sentence for %i unfinished, paused %s, %i waiting', (n, paused, w, want) => {
    expect(restoreSentence(n, paused, w, t)).toBe(want);
  });
});

describe('home page', () => {
  it('draws tiles, groups, folder health and recent files from the snapshot, names as text', async () => {
    const React = await import('react');
    const { renderToStaticMarkup } = await import('react-dom/server');
    const { I18nextProvider } = await import('react-i18next');
    const { appStore } = await import('../../src/store/appStore');
    const { HomePage } = await import('../../src/features/home/HomePage');
    appStore.setState({
      mode: 'simple',
      snap: {
        sources: [{ id: 's1', label: 'Docs', path: '/home/u/Docs', status: 'ok', discovered: 7 }],
        fileSummary: { total: 7, keyword: 5, failed: 1, needsOcr: 0, offline: 0 },
        tasks: [{ kind: 'scan', status: 'done', done: 10, total: 20 }, { kind: 'scan', status: 'running', done: 5, total: 5 },
          { kind: 'parse', status: 'queued', done: 0, total: 3 }],
        recentFiles: [{ id: 'f1', sourceId: 's1', name: '<img src=x onerror=alert(1)>', ext: 'txt', state: 'keyword', modifiedAt: Date.now() }],
        engine: { status: 'not_installed', sizeMB: 900 },
      },
    });
    const html = renderToStaticMarkup(React.createElement(I18nextProvider, { i18n: catalogue }, React.createElement(HomePage)));
    expect(html).toContain('15/25');
    expect(html).toMatch(/data-kind="parse"[\s\S]*?排队中/);
    expect(html).toContain('data-filter="attention"');
    expect(html).toContain('正常 · 7 个文件');
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;.txt');
    expect(html).toContain('data-action="home.install_engine"');
    appStore.setState({ snap: undefined });
  }, 30_000); // the first import of the page is slow on a busy machine
});

describe('performance card', () => {
  const states = (rows: ReturnType<typeof perfRows>) => rows.map((r) => r.state ?? r.text);
  it.each([
    ['AI off', false, 'ready', undefined, null, ['running', 'running', 'notIncluded']],
    ['ready, reading text', true, 'ready', undefined, { ocr: 2, embed: 0 }, ['running', 'loaded', 'recognizing', 'idle']],
    ['ready, no sample', true, 'ready', undefined, null, ['running', 'loaded', 'idle', 'idle']],
    ['installing at a stage', true, 'installing', '解压模型', null, ['解压模型', 'none', '解压模型', '解压模型']],
    ['installing before any stage', true, 'installing', undefined, null, ['downloading', 'none', 'downloading', 'downloading']],
    ['not installed', true, 'not_installed', undefined, null, ['notInstalled', 'none', 'notInstalled', 'notInstalled']],
  ])('%s', (_n, ai, status, stage, rates, want) => {
    expect(states(perfRows(ai, status, stage, rates))).toEqual(want);
  });

  it('shows the last entry that is not information, its code or level, cut at 48 characters', () => {
    const long = 'x'.repeat(60);
    expect(lastProblem([{ level: 'warn', code: 'E_OLD', msg: 'old' }, { level: 'error', msg: long }, { level: 'info', msg: 'fine' }]))
      .toEqual({ code: 'ERROR', msg: `${'x'.repeat(48)}…` });
    expect(lastProblem([{ level: 'info', msg: 'fine' }])).toBeNull();
    expect(lastProblem('nope')).toBeNull();
  });
});
