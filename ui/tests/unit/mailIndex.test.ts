import { describe, expect, it } from 'vitest';
import {
  isMailIndexState, listArgs, mailIndexState, mailSourceStatus, mailSourceStatuses, reindexMail, startPoll,
  type MailCopyView, type MailSourceView, type MailTargetView, type PollDeps,
} from '../../src/features/mail/mailIndex';
import type { CmdResult, HelperDeps } from '../../src/helpers/commands';

function deps(answers: unknown[], sent: [string, unknown][] = []): HelperDeps {
  return {
    call: async (c, a) => {
      sent.push([c, a]);
      const v = answers.shift();
      if (v instanceof Error) throw { code: 'E_X', msg: v.message };
      return v;
    },
    notice: () => {},
    t: (k) => k,
  };
}

const goodState = { mode: 'index_only', sources: [], targets: [], copies: [], total: 0, summary: { sources: 0 } };

describe('list arguments', () => {
  it.each([
    [{ offset: -5, limit: 500 }, { offset: 0, limit: 100 }],
    [{ limit: 0.5 }, { offset: 0, limit: 1 }],
    [{}, { offset: 0, limit: 100 }],
    [{ offset: 12.9, limit: 20.2, sourceId: 's1', taskView: true }, { offset: 12, limit: 20, sourceId: 's1', taskView: true }],
    [{ sourceId: '', taskView: false }, { offset: 0, limit: 100 }],
    [{ offset: Number.NaN }, { offset: 0, limit: 100 }],
  ])('%j', (q, want) => {
    expect(listArgs(q)).toEqual(want);
  });
});

describe('state check', () => {
  it.each([
    ['good', goodState, true],
    ['other mode', { ...goodState, mode: 'copy' }, false],
    ['no summary', { ...goodState, summary: undefined }, false],
    ['total as text', { ...goodState, total: '0' }, false],
    ['sources not a list', { ...goodState, sources: {} }, false],
    ['null', null, false],
  ])('%s', (_n, v, want) => {
    expect(isMailIndexState(v)).toBe(want);
  });
  it('turns an incomplete reply into the incomplete message', async () => {
    expect(await mailIndexState({}, deps([{ ...goodState, mode: 'other' }]))).toEqual({ ok: false, msg: 'mailb.err.incomplete' });
  });
});

describe('reindex loop', () => {
  const batch = (o: Record<string, unknown>) => ({ reindexed: 1, downloaded: false, processed: 1, total: 3, hasMore: false, held: 0, skippedDeleted: 0, ...o });
  it('sums batches, advancing the offset by what each handled', async () => {
    const sent: [string, unknown][] = [];
    const r = await reindexMail(undefined, deps([
      batch({ processed: 100, reindexed: 90, hasMore: true, held: 2 }),
      batch({ processed: 50, reindexed: 40, hasMore: true, downloaded: true, skippedDeleted: 1 }),
      batch({ processed: 7, reindexed: 7, hasMore: false, total: 157 }),
    ], sent));
    expect(sent.map((s) => s[1])).toEqual([{}, { offset: 100, limit: 100 }, { offset: 150, limit: 100 }]);
    expect(r).toEqual({ ok: true, data: { reindexed: 137, downloaded: true, processed: 157, total: 157, hasMore: false, held: 2, skippedDeleted: 1 } });
  });
  it('sends one batch for one source', async () => {
    const sent: [string, unknown][] = [];
    const r = await reindexMail('s1', deps([batch({ hasMore: true })], sent));
    expect(sent).toEqual([['mail.b_reindex', { sourceId: 's1' }]]);
    expect(r.ok).toBe(true);
  });
  it.each([
    ['more to come but nothing handled', batch({ processed: 0, hasMore: true })],
    ['no reply', null],
    ['fractional count', batch({ processed: 1.5 })],
    ['negative count', batch({ processed: -1 })],
  ])('stops on %s', async (_n, reply) => {
    expect(await reindexMail(undefined, deps([reply]))).toEqual({ ok: false, msg: 'mailb.err.batch' });
  });
  it('stops on an empty last batch and passes a failure on', async () => {
    expect((await reindexMail(undefined, deps([batch({ processed: 0, hasMore: false, reindexed: 0 })]))).ok).toBe(true);
    expect(await reindexMail(undefined, deps([batch({ hasMore: true }), new Error('坏了')]))).toEqual({ ok: false, msg: '坏了' });
  });
});

describe('mailSourceStatus', () => {
  const src = (o: Partial<MailSourceView> = {}): MailSourceView => ({
    id: 's', accountId: 'a', subject: 'x', fromAddr: 'f@x', at: 1, legacySavedPath: null, deleted: false, connected: true, originalAvailable: false, ...o,
  });
  const tgt = (state: string, sourceId = 's') => ({ id: `t-${state}`, sourceId, state }) as MailTargetView;
  const cp = (status: string, sourceId = 's') => ({ id: `c-${status}`, sourceId, status }) as MailCopyView;
  it.each([
    ['complete copy and an old folder', src({ legacySavedPath: 'D:\\old' }), [], [cp('complete')], 'historical'],
    ['historical copy', src(), [], [cp('historical')], 'historical'],
    ['complete copy', src({ deleted: true }), [], [cp('complete')], 'favorited'],
    ['another source\'s copy', src(), [tgt('keyword')], [cp('complete', 'other')], 'indexOnly'],
    ['no targets', src(), [], [], 'indexOnly'],
    ['every target deleted', src(), [tgt('deleted')], [cp('failed')], 'deleted'],
    ['some targets left', src(), [tgt('deleted'), tgt('keyword')], [], 'indexOnly'],
    ['deleted index', src({ deleted: true }), [], [], 'deleted'],
  ])('%s', (_n, s, targets, copies, want) => {
    expect(mailSourceStatus(s, targets, copies)).toBe(want);
  });
  it('reads the same for a whole page at once as source by source', () => {
    const sources = [src({ id: 'a' }), src({ id: 'b' }), src({ id: 'c', deleted: true }), src({ id: 'd', legacySavedPath: '/old' })];
    const targets = [tgt('deleted', 'b'), tgt('keyword', 'a'), tgt('deleted', 'c'), tgt('deleted', 'x')];
    const copies = [cp('complete', 'a'), cp('failed', 'b'), cp('historical', 'x')];
    const all = mailSourceStatuses({ sources, targets, copies });
    expect([...all.entries()]).toEqual(sources.map((s) => [s.id, mailSourceStatus(s, targets, copies)]));
    expect([...all.values()]).toEqual(['favorited', 'deleted', 'deleted', 'historical']);
  });
});

describe('following the library', () => {
  function harness(following?: () => boolean) {
    let libraryChange: () => void = () => {};
    let change: () => void = () => {};
    let stopped = 0;
    const poll: PollDeps = {
      onLibraryChange: (fn) => { libraryChange = fn; return () => { stopped += 1; }; },
      onChange: (fn) => { change = fn; return () => { stopped += 1; }; },
    };
    const pending: ((r: CmdResult<number>) => void)[] = [];
    const load = () => new Promise<CmdResult<number>>((r) => pending.push(r));
    const kept: CmdResult<number>[] = [];
    const p = startPoll(load, (r) => kept.push(r), poll, following);
    return { libraryChange: () => libraryChange(), change: () => change(), pending, kept, p, stopped: () => stopped };
  }
  const flush = () => new Promise((r) => setTimeout(r, 0));

  it('loads nothing until the library changes, and then once for each change', async () => {
    const h = harness();
    h.pending[0]({ ok: true, data: 1 });
    await flush();
    expect(h.pending.length).toBe(1);
    h.libraryChange();
    expect(h.pending.length).toBe(2);
    h.pending[1]({ ok: true, data: 2 });
    await flush();
    h.libraryChange();
    expect(h.pending.length).toBe(3);
    expect(h.kept).toEqual([{ ok: true, data: 1 }, { ok: true, data: 2 }]);
  });

  it('owes one load for the changes that came while a load was out', async () => {
    const h = harness();
    h.libraryChange();
    h.libraryChange();
    expect(h.pending.length).toBe(1);
    h.pending[0]({ ok: true, data: 1 });
    await flush();
    expect(h.pending.length).toBe(2);
    h.pending[1]({ ok: true, data: 2 });
    await flush();
    expect(h.pending.length).toBe(2);
    expect(h.kept).toEqual([{ ok: true, data: 1 }, { ok: true, data: 2 }]);
  });

  it('a change signal loads at once, keeps only the latest answer, and pays what was owed', async () => {
    const h = harness();
    h.libraryChange();
    h.change();
    expect(h.pending.length).toBe(2);
    h.pending[1]({ ok: true, data: 2 });
    h.pending[0]({ ok: true, data: 1 });
    await flush();
    expect(h.kept).toEqual([{ ok: true, data: 2 }]);
    // the signal's load was asked after the change: nothing more is owed
    expect(h.pending.length).toBe(2);
    h.libraryChange();
    expect(h.pending.length).toBe(3);
  });

  it('a load that fails still lets an owed load go', async () => {
    const h = harness();
    h.libraryChange();
    h.pending[0]({ ok: false, msg: 'x' });
    await flush();
    expect(h.pending.length).toBe(2);
  });

  it('out of view a library change loads nothing, while a change signal still loads', async () => {
    let inView = false;
    const h = harness(() => inView);
    h.pending[0]({ ok: true, data: 1 });
    await flush();
    h.libraryChange();
    h.libraryChange();
    expect(h.pending.length).toBe(1);
    h.change();
    expect(h.pending.length).toBe(2);
    h.pending[1]({ ok: true, data: 2 });
    await flush();
    inView = true;
    h.libraryChange();
    expect(h.pending.length).toBe(3);
  });

  it('drops answers after the stop and stops following and listening', async () => {
    const h = harness();
    h.p.stop();
    h.pending[0]({ ok: false, msg: 'x' });
    await flush();
    expect(h.kept).toEqual([]);
    expect(h.stopped()).toBe(2);
    h.change();
    h.libraryChange();
    expect(h.pending.length).toBe(1);
  });
});
