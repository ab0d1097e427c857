import { describe, expect, it } from 'vitest';
import { chipStatus, collectBadge, dockStatus, sidebarBadges } from '../../src/shell/status';
import { inboxCounts, inboxGroup, inboxRows } from '../../src/features/areas/inbox';
import { askContext } from '../../src/features/areas/UseArea';
import { safeIdPrefix } from '../../src/illustrations';
import { isPlaceholder, PLACEHOLDERS } from '../../src/features/placeholders';
import { screenFor } from '../../src/shell/Screen';
import { CollectArea } from '../../src/features/areas/CollectArea';
import { AdminArea } from '../../src/features/areas/AdminArea';
import type { GuiSnapshot } from '../../src/bridge/snapshotStore';

const task = (status: string, kind = 'parse') => ({ id: `${kind}-${status}`, kind, status });

describe('task dock', () => {
  it.each<[string, GuiSnapshot, string, number | undefined, boolean]>([
    ['paused with nothing queued', { paused: true, tasks: [] }, 'v2.dock.paused', undefined, false],
    ['paused with failures', { paused: true, fileSummary: { failed: 3 } }, 'v2.dock.paused', undefined, false],
    ['running and queued count together', { tasks: [task('running'), task('queued', 'scan'), task('done')] }, 'v2.dock.busy', 2, true],
    ['failed files before failed tasks', { fileSummary: { failed: 2 }, tasks: [task('failed')] }, 'v2.dock.filesFailed', 2, false],
    ['failed tasks alone', { tasks: [task('failed'), task('failed', 'copy')] }, 'v2.dock.tasksFailed', 2, false],
    ['all done', { fileSummary: { total: 5, keyword: 5 } }, 'v2.dock.done', undefined, false],
  ])('%s', (_n, snap, key, count, busy) => {
    const s = dockStatus(snap);
    expect([s.key, s.count, s.busy]).toEqual([key, count, busy]);
  });
});

describe('task chip', () => {
  it.each<[string, GuiSnapshot, boolean, string, number | undefined]>([
    ['one running task and one queued mail save', { tasks: [task('running'), task('queued', 'mail_favorite')] }, true, 'shell.chip.running', 2],
    ['queued tasks of other kinds are not running', { tasks: [task('queued'), task('queued', 'scan')] }, true, 'shell.chip.allDone', undefined],
    ['paused wins over failures', { paused: true, fileSummary: { failed: 4 }, tasks: [task('running')] }, true, 'shell.chip.paused', undefined],
    ['failed files', { fileSummary: { failed: 4 } }, true, 'shell.chip.filesFailed', 4],
    ['failed tasks', { tasks: [task('failed')] }, true, 'shell.chip.tasksFailed', 1],
    ['waiting, engine ready', { tasks: [task('waiting_engine', 'ocr')], engine: { status: 'ready' } }, true, 'shell.chip.waitEngine', undefined],
    ['waiting, no engine', { tasks: [task('waiting_engine', 'ocr')], engine: { status: 'not_installed' } }, true, 'shell.chip.aiMissing', undefined],
    ['waiting with the AI features off', { tasks: [task('waiting_engine', 'ocr')] }, false, 'shell.chip.allDone', undefined],
  ])('%s', (_n, snap, ai, key, count) => {
    const s = chipStatus(snap, ai);
    expect([s.key, s.count]).toEqual([key, count]);
  });
});

describe('badges', () => {
  it('collect counts failed and offline files', () => {
    expect(collectBadge({ fileSummary: { failed: 2, offline: 3, retrying: 9 } })).toBe(5);
    expect(collectBadge(undefined)).toBe(0);
  });
  it.each<[string, GuiSnapshot, ReturnType<typeof sidebarBadges>]>([
    ['running tasks', { tasks: [task('running')], fileSummary: { failed: 2 } }, { tasks: { text: '1', warn: false } }],
    ['failed files as a warning', { fileSummary: { failed: 2 } }, { tasks: { text: '2', warn: true } }],
    ['an offline source', { sources: [{ status: 'ok' }, { status: 'offline' }] }, { index: '!' }],
    ['nothing', {}, {}],
  ])('sidebar: %s', (_n, snap, want) => {
    expect(sidebarBadges(snap)).toEqual(want);
  });
});

describe('collect inbox', () => {
  it.each([
    ['keyword', 'done'], ['semantic', 'done'], ['queued', 'busy'], ['parsing', 'busy'],
    ['needs_ocr', 'attn'], ['cancelled', 'attn'], ['failed', 'attn'], [undefined, 'attn'],
  ])('%s is %s', (state, group) => {
    expect(inboxGroup(state)).toBe(group);
  });

  it('counts files needing OCR as attention only with the AI features on, and adds one while scanning', () => {
    const snap: GuiSnapshot = {
      fileSummary: { keyword: 2, semantic: 1, queued: 4, failed: 1, offline: 1, cloud: 1, legacy: 1, needsOcr: 5 },
      sources: [{ status: 'scanning' }],
    };
    expect(inboxCounts(snap, true)).toEqual({ done: 3, busy: 5, attn: 9 });
    expect(inboxCounts(snap, false)).toEqual({ done: 3, busy: 5, attn: 4 });
  });

  it('lists at most six rows of a group, newest first, needs_ocr among attention', () => {
    const files = Array.from({ length: 9 }, (_, i) => ({ id: `f${i}`, state: i === 8 ? 'needs_ocr' : 'keyword', modifiedAt: i }));
    const snap: GuiSnapshot = { recentFiles: files };
    expect(inboxRows(snap, 'done').map((f) => f.id)).toEqual(['f7', 'f6', 'f5', 'f4', 'f3', 'f2']);
    expect(inboxRows(snap, 'attn').map((f) => f.id)).toEqual(['f8']);
    expect(inboxRows(snap, 'busy')).toEqual([]);
  });
});

describe('use area question', () => {
  it.each([
    ['   ', { from: '新界面 · 使用 · 提问框' }],
    ['  违约金 ', { from: '新界面 · 使用 · 提问框', detail: '搜索词「违约金」' }],
  ])('%j', (q, want) => {
    expect(askContext(q)).toEqual(want);
  });
});

describe('screen table', () => {
  it('maps places to screens; unknown areas show collect', () => {
    expect(screenFor('area:collect')).toBe(CollectArea);
    expect(screenFor('area:admin')).toBe(AdminArea);
    expect(screenFor('area:nowhere')).toBe(CollectArea);
    expect(screenFor('home', true)).toBe(CollectArea);
    expect(isPlaceholder(screenFor('search'))).toBe(false);
    expect(isPlaceholder(CollectArea)).toBe(false);
  });
  it('lists no stand-in now that every screen and dialog is built', () => {
    expect(Object.keys(PLACEHOLDERS)).toEqual([]);
    expect(Object.values(PLACEHOLDERS).every(isPlaceholder)).toBe(true);
    expect(isPlaceholder(screenFor('onboarding'))).toBe(false);
  });
});

describe('illustration ids', () => {
  it.each([':r1:', '«r2»', 'r3', '_R_abc_']) ('%j keeps letters, digits, "_" and "-"', (raw) => {
    expect(safeIdPrefix(raw)).toMatch(/^[A-Za-z][A-Za-z0-9_-]*$/);
  });
  it('keeps different ids different', () => {
    expect(safeIdPrefix(':r1:')).not.toBe(safeIdPrefix(':r2:'));
  });
});
