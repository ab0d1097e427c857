import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import { catalogue } from '../../src/i18n/catalogue';
import type { CmdResult } from '../../src/helpers/commands';
import { Sparkline } from '../../src/features/tasks/PerfPanel';
import { sameLog } from '../../src/features/tasks/LogPanel';
import {
  cancelPlan, countText, logJump, logRows, progressRows, readFailed, readTasks, sparkPoints, type LogEntry, type TaskItem,
} from '../../src/features/tasks/tasksLogic';

const task = (over: Partial<TaskItem>): TaskItem => ({ id: 'x', kind: 'parse', status: 'running', done: 0, total: 0, failed: 0, cancelled: 0, ...over });

/** A failed-files list of `n` files that answers `files.list` like the core. */
function failedList(n: number) {
  const sent: Record<string, unknown>[] = [];
  const list = async (args: Record<string, unknown>): Promise<CmdResult> => {
    sent.push(args);
    const offset = args.offset as number;
    const limit = args.limit as number;
    const items = Array.from({ length: Math.max(0, Math.min(limit, n - offset)) }, (_, i) => ({ id: `f${offset + i}` }));
    return { ok: true, data: { items, offset, hasMore: offset + items.length < n } };
  };
  return { sent, list };
}

describe('failed files list', () => {
  it('250 failed: reads 100, "more" reads 200, later polls keep 200', async () => {
    const { sent, list } = failedList(250);
    const first = await readFailed(250, 100, false, list);
    expect(first.ok && [first.data.items.length, first.data.hasMore, first.data.window]).toEqual([100, true, 100]);
    const more = await readFailed(250, 100, true, list);
    expect(more.ok && [more.data.items.length, more.data.hasMore, more.data.window]).toEqual([200, true, 200]);
    sent.length = 0;
    const poll = await readFailed(250, 200, false, list);
    expect(poll.ok && poll.data.items.length).toBe(200);
    expect(sent).toEqual([
      { limit: 100, offset: 0, stateFilter: 'failed' },
      { limit: 100, offset: 100, stateFilter: 'failed' },
    ]);
  });

  it('no failed files: empty list and no read', async () => {
    const { sent, list } = failedList(5);
    const r = await readFailed(0, 100, false, list);
    expect(r).toEqual({ ok: true, data: { items: [], hasMore: false, window: 100 } });
    expect(sent).toEqual([]);
  });

  it('a file seen on two pages is listed once; a reply error is passed on', async () => {
    const pages = [
      { items: [{ id: 'a' }, { id: 'b' }], offset: 0, hasMore: true },
      { items: [{ id: 'b' }, { id: 'c' }], offset: 1, hasMore: false },
    ];
    let n = 0;
    const r = await readFailed(3, 4, false, async () => ({ ok: true, data: pages[n++] }));
    expect(r.ok && r.data.items.map((x) => x.id)).toEqual(['a', 'b', 'c']);
    expect(await readFailed(3, 100, false, async () => ({ ok: false, msg: 'boom' }))).toEqual({ ok: false, msg: 'boom' });
  });
});

describe('cancel control', () => {
  it.each([
    ['mail saving goes to its own card', [task({ kind: 'mail_favorite' }), task({ id: 'p' })], { kind: 'mail' }],
    ['active tasks are cancelled', [task({ id: 'a' }), task({ id: 'b', status: 'done' })], { kind: 'cancel', ids: ['a'] }],
    ['finished with cancelled jobs restarts', [task({ id: 'a', status: 'done', cancelled: 2 })], { kind: 'restart', ids: ['a'] }],
    ['cancelled status with cancelled jobs restarts', [task({ id: 'a', status: 'cancelled', cancelled: 1 })], { kind: 'restart', ids: ['a'] }],
    ['the OCR wait offers nothing', [task({ id: 'ocr_wait', kind: 'ocr', status: 'waiting_engine', cancelled: 3 })], { kind: 'none' }],
    ['the engine installation offers nothing', [task({ kind: 'engine_install' })], { kind: 'none' }],
    ['done without cancelled jobs offers nothing', [task({ status: 'done' })], { kind: 'none' }],
  ])('%s', (_n, tasks, want) => expect(cancelPlan(tasks)).toEqual(want));
});

describe('progress rows', () => {
  it('orders kinds, sums counts, takes the first status by rank and only the first engine installation', () => {
    const rows = progressRows([
      task({ id: 'p1', kind: 'parse', status: 'done', done: 3, total: 3 }),
      task({ id: 'p2', kind: 'parse', status: 'queued', done: 1, total: 4 }),
      task({ id: 'e1', kind: 'engine_install', status: 'running', done: 1, total: 4 }),
      task({ id: 'e2', kind: 'engine_install', status: 'failed', done: 0, total: 9 }),
      task({ id: 's', kind: 'scan', status: 'done', done: 2, total: 2 }),
    ]);
    expect(rows.map((r) => [r.kind, r.done, r.total, r.status])).toEqual([
      ['engine_install', 1, 4, 'running'], ['scan', 2, 2, 'done'], ['parse', 4, 7, 'queued'],
    ]);
    expect(countText('engine_install', 1, 4, String)).toBe('25%');
    expect(countText('parse', 1200, 3400, (n) => n.toLocaleString('en'))).toBe('1,200 / 3,400');
  });

  it('hides AI kinds while the AI features are off', () => {
    const all = [task({ id: 'o', kind: 'ocr' }), task({ id: 'p' }), { id: 3 }];
    expect(readTasks(all, false).map((x) => x.id)).toEqual(['p']);
    expect(readTasks(all, true).map((x) => x.id)).toEqual(['o', 'p']);
  });
});

describe('log', () => {
  const entries: LogEntry[] = [
    { at: 1, level: 'info', src: 'core', code: '', msg: 'a' },
    { at: 2, level: 'error', src: 'db', code: 'E_DB', msg: 'b' },
    { at: 3, level: 'warn', src: 'x', code: '', msg: 'c' },
  ];
  it.each([
    ['all', ['c', 'b', 'a']],
    ['warn', ['c', 'b']],
    ['error', ['b']],
  ] as const)('filter %s keeps newest first', (f, want) => expect(logRows(entries, f).map((e) => e.msg)).toEqual(want));

  it('shows at most 120 rows', () => {
    const many = Array.from({ length: 300 }, (_, i) => ({ at: i, level: 'info', src: 'core', code: '', msg: String(i) }));
    const rows = logRows(many, 'all');
    expect([rows.length, rows[0].msg]).toEqual([120, '299']);
  });

  it.each([
    ['a copy of the same list', (l: LogEntry[]) => l.map((e) => ({ ...e })), true],
    ['one more entry', (l: LogEntry[]) => [...l, { at: 4, level: 'info', src: 'core', code: '', msg: 'd' }], false],
    ['full list: oldest dropped, one added', (l: LogEntry[]) => [...l.slice(1), { at: 4, level: 'info', src: 'core', code: '', msg: 'd' }], false],
    ['empty and empty', () => [], null],
  ])('same log: %s', (_n, change, want) => {
    const next = change(entries);
    expect(sameLog(want === null ? [] : entries, next)).toBe(want ?? true);
  });

  it.each([
    ['日志：all', { filter: 'all', code: null }],
    ['日志：error', { filter: 'error', code: null }],
    ['日志：warn', { filter: 'warn', code: null }],
    ['日志：E_CORRUPT', { filter: 'warn', code: 'E_CORRUPT' }],
    ['从首页', null],
    [undefined, null],
  ])('jump %j', (detail, want) => expect(logJump(detail)).toEqual(want));
});

describe('sparkline', () => {
  it.each([
    [[0, 50, 100], [[0, 40], [110, 20], [220, 0]]],
    [[30], [[0, 28]]],
    [[], []],
  ])('%j', (values, want) => expect(sparkPoints(values)).toEqual(want));

  it('draws one polyline of the points', () => {
    const html = renderToStaticMarkup(<I18nextProvider i18n={catalogue}><Sparkline values={[0, 50, 100]} /></I18nextProvider>);
    expect(html).toContain('points="0,40 110,20 220,0"');
  });
});

describe('the note of scans waiting for text recognition', () => {
  it('with AI on names the missing engine, not AI being off; other notes stay the program\'s', async () => {
    const { taskNote } = await import('../../src/features/tasks/TasksPage');
    const t = catalogue.getFixedT('en');
    const ocr = task({ kind: 'ocr', status: 'waiting_engine', note: '现在按文件名可以搜到；打开 AI 后会自动识别里面的文字', noteKey: 'msg.task.ocrWaitNote' });
    expect(taskNote(ocr, t)).toBe('Searchable by file name now. The text inside is read automatically once the AI Engine is installed');
    const held = task({ note: 'x', noteKey: 'msg.task.aiHeld', noteArgs: { done: 1, held: 2 } });
    expect(taskNote(held, t)).not.toContain('AI Engine');
  });
});
