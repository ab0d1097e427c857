import { describe, expect, it } from 'vitest';
import {
  accountArgs, homeFigures, mailList, openOriginalArgs, openOriginal, shareEqual, subscribeMail, checkNow, windowHolds,
  type MailItemView, type MailStatePayload, type MailSource,
} from '../../src/features/mail/mailState';
import type { HelperDeps } from '../../src/helpers/commands';
import { perfMark, perfSummary } from '../../src/helpers/perfMark';

const DAY = 86_400_000;
const now = new Date(2026, 5, 15, 12, 0).getTime();

function item(id: string, over: Partial<MailItemView> = {}): MailItemView {
  return {
    id, accountId: 'a1', at: now - 60_000, from: `${id}@x.cn`, fromName: id, to: 'me@x.cn', subject: id, level: 'mid',
    reasons: [], summary: '', forwarded: false, attachments: [], originalAvailable: false, isNew: false, ...over,
  };
}

function state(items: MailItemView[], over: Partial<MailStatePayload> = {}): MailStatePayload {
  return {
    accounts: [
      { id: 'a1', kind: 'imap', address: 'me@x.cn', status: 'ok', lastCheck: now - 3 * 60_000 },
      { id: 'a2', kind: 'qq', address: 'me@qq.com', status: 'error', lastCheck: now - 90_000, err: '密码不对' },
      { id: 'a3', kind: 'gmail', address: 'me@gmail.com', status: 'never' },
    ],
    settings: { saveDir: '', interval: 30, autoDays: 3, manualDays: 7, vip: [] },
    items, checks: [], checking: false, ...over,
  };
}

describe('home card figures', () => {
  it('ranks important mail high first, newest first, and counts the window', () => {
    const items = [
      item('m-old', { level: 'mid', at: now - 1 * DAY }),
      item('h-old', { level: 'high', at: now - 2 * DAY }),
      item('m-new', { level: 'mid', at: now - 1000 }),
      item('h-new', { level: 'high', at: now - 2000 }),
      item('h-mid', { level: 'high', at: now - DAY / 2 }),
      item('m-mid', { level: 'mid', at: now - DAY / 2 }),
      item('m-x', { level: 'mid', at: now - 2.5 * DAY }),
      item('low-new', { level: 'low', isNew: true, at: now - 10 }),
      item('gone', { level: 'high', isNew: true, at: now - 4 * DAY }),
    ];
    const f = homeFigures(state(items), now);
    expect(f.important.map((i) => i.id)).toEqual(['h-new', 'h-mid', 'h-old', 'm-new', 'm-mid', 'm-old', 'm-x']);
    expect(f.important.slice(0, 5).every((i, n) => n < 3 ? i.level === 'high' : i.level === 'mid')).toBe(true);
    expect([f.window.length, f.fresh, f.high, f.mid]).toEqual([8, 1, 3, 4]);
    expect(f.lastCheck).toBe(now - 90_000);
    expect(f.failed.map((a) => a.id)).toEqual(['a2']);
  });

  it('gives zeros for an empty window', () => {
    const f = homeFigures(state([item('old', { at: now - 10 * DAY })], { accounts: [] }), now);
    expect([f.window.length, f.important.length, f.fresh, f.high, f.mid, f.lastCheck, f.failed.length]).toEqual([0, 0, 0, 0, 0, 0, 0]);
  });

  it('takes any status but ok and never as a failed check', () => {
    const s = state([]);
    s.accounts[0].status = 'auth';
    expect(homeFigures(s, now).failed.map((a) => a.id)).toEqual(['a1', 'a2']);
  });
});

describe('figures kept over time', () => {
  it('hold until the oldest mail of the window leaves it, and no longer', () => {
    const items = [item('a', { at: now - 2 * DAY }), item('b', { at: now - DAY }), item('c', { at: now - 10 * DAY })];
    const f = homeFigures(state(items), now);
    const until = windowHolds(f.window, 3 * DAY);
    expect(until).toBe(now + DAY);
    expect(homeFigures(state(items), until).window.map((i) => i.id)).toEqual(['a', 'b']);
    expect(homeFigures(state(items), until + 1).window.map((i) => i.id)).toEqual(['b']);
    expect(windowHolds([], DAY)).toBe(Infinity);
  });
});

describe('a push keeps what did not change', () => {
  const copy = <T,>(v: T): T => JSON.parse(JSON.stringify(v));
  it('returns the shown state when the push reads the same', () => {
    const shown = state([item('a'), item('b')]);
    expect(shareEqual(shown, copy(shown))).toBe(shown);
    expect(shareEqual(undefined, shown)).toBe(shown);
  });
  it('keeps every unchanged mail and list, matching mails by id', () => {
    const shown = state([item('a'), item('b', { attachments: [{ name: 'x.pdf', kb: 1 }] }), item('c')]);
    const pushed = copy(shown);
    pushed.settings.vip = ['boss@x.cn'];
    pushed.items = [item('new'), ...pushed.items]; // a new mail on top moves the others down
    pushed.items[3].subject = 'changed';
    const next = shareEqual(shown, pushed);
    expect(next).toBe(pushed);
    expect(next).toEqual({ ...copy(shown), settings: { ...shown.settings, vip: ['boss@x.cn'] },
      items: [item('new'), ...copy(shown.items).map((i) => (i.id === 'c' ? { ...i, subject: 'changed' } : i))] });
    expect(next.accounts).toBe(shown.accounts);
    expect(next.checks).toBe(shown.checks);
    expect(next.settings).not.toBe(shown.settings);
    expect(next.items).not.toBe(shown.items);
    expect(next.items.map((i, k) => i === shown.items[k - 1])).toEqual([false, true, true, false]);
  });
  it('sees a dropped field, a shorter list and a changed type', () => {
    const shown = { a: 1, b: [1, 2], c: { d: 'x' } };
    expect(shareEqual(shown, { a: 1, b: [1, 2] })).not.toBe(shown);
    expect(shareEqual(shown, { a: 1, b: [1], c: { d: 'x' } })).not.toBe(shown);
    const next = shareEqual(shown, { a: 1, b: { 0: 1, 1: 2 }, c: { d: 'x' } });
    expect(next).not.toBe(shown);
    expect(next.c).toBe(shown.c);
  });
});

describe('mail list', () => {
  const items = [
    item('fwd-b', { forwarded: true, via: 'b@x.cn', at: now - 3 * DAY, level: 'low' }),
    item('d-2', { at: now - 1 * DAY, level: 'low' }),
    item('d-1', { at: now - 2 * DAY, level: 'high' }),
    item('fwd-a', { forwarded: true, via: 'a@x.cn', at: now - 2 * DAY }),
    item('fwd-a2', { forwarded: true, via: 'a@x.cn', at: now - 1 * DAY }),
    item('fwd-none', { forwarded: true, at: now - DAY / 2 }),
    item('too-old', { at: now - 8 * DAY }),
  ];
  it.each([
    ['all', false, ['d-1', 'd-2'], ['fwd-b', 'fwd-a', 'fwd-a2', 'fwd-none'], 'b@x.cn, a@x.cn'],
    ['important only', true, ['d-1'], ['fwd-a', 'fwd-a2', 'fwd-none'], 'a@x.cn'],
  ])('%s', (_n, imp, direct, fwd, note) => {
    const l = mailList(state(items), imp, now, ', ');
    expect(l.direct.map((i) => i.id)).toEqual(direct);
    expect(l.forwarded.map((i) => i.id)).toEqual(fwd);
    expect(l.forwardedNote).toBe(note);
    expect(l.directNote).toBe('me@x.cn, me@qq.com, me@gmail.com');
  });
  it('keeps mails of the same minute in one order, whatever order the core sent them in', () => {
    const same = ['c', 'a', 'b'].map((id) => item(id, { at: now - DAY }));
    for (const sent of [same, [...same].reverse()]) {
      expect(mailList(state(sent), false, now, ', ').direct.map((i) => i.id)).toEqual(['a', 'b', 'c']);
      expect(homeFigures(state(sent), now).important.map((i) => i.id)).toEqual(['a', 'b', 'c']);
    }
  });
  it('notes "—" when no forwarded item names its mailbox', () => {
    expect(mailList(state([item('f', { forwarded: true })]), false, now, '、').forwardedNote).toBe('—');
    expect(mailList(state([]), false, now, '、').forwardedNote).toBe('—');
  });
});

describe('command arguments', () => {
  it.each([
    ['imap keeps host and port', { kind: 'imap', address: 'a@b.c', password: ' p w ', host: '127.0.0.1', port: 993 },
      { kind: 'imap', address: 'a@b.c', password: ' p w ', host: '127.0.0.1', port: 993 }],
    ['a preset drops them', { kind: 'gmail', address: 'a@gmail.com', password: 'x', host: 'h', port: 1 },
      { kind: 'gmail', address: 'a@gmail.com', password: 'x' }],
  ])('%s', (_n, form, want) => {
    expect(accountArgs(form)).toEqual(want);
  });

  it('sends find-original only by file id or by account and message key', async () => {
    const sent: [string, unknown][] = [];
    const deps: HelperDeps = { call: async (c, a) => { sent.push([c, a]); return { opened: true }; }, notice: () => {}, t: (k) => k };
    const bad = { fileId: 'f1', accountId: 'a', messageKey: 'k', address: 'x@y' } as unknown as Parameters<typeof openOriginalArgs>[0];
    await openOriginal(bad, deps);
    await openOriginal({ accountId: 'a1', messageKey: '<id@x>', address: 'x' } as never, deps);
    expect(sent).toEqual([
      ['mail.open_original', { fileId: 'f1' }],
      ['mail.open_original', { accountId: 'a1', messageKey: '<id@x>' }],
    ]);
  });

  it('turns a failure into a message and never throws', async () => {
    const deps: HelperDeps = { call: async () => { throw { code: 'E_BUSY', msg: '正在检查' }; }, notice: () => {}, t: (k) => k };
    expect(await checkNow(deps)).toEqual({ ok: false, msg: '正在检查' });
  });
});

describe('mail state subscription', () => {
  it('keeps the load and every push, ignores a failed load, and drops what arrives after the stop', async () => {
    let push: (p: unknown) => void = () => {};
    let removed = 0;
    let answer: (v: { ok: true; data: MailStatePayload }) => void = () => {};
    const source: MailSource = {
      load: () => new Promise((r) => { answer = r; }),
      listen: (h) => { push = h; return () => { removed += 1; }; },
    };
    const kept: MailStatePayload[] = [];
    const stop = subscribeMail(source, (s) => kept.push(s));
    const a = state([]);
    const b = state([item('x')]);
    push(a);
    push('not a state');
    answer({ ok: true, data: b });
    await Promise.resolve();
    expect(kept).toEqual([a, b]);
    // both arrivals are marked, so the card's paint of each can be timed
    const sync = (cb: () => void) => cb();
    perfMark('t.mailArrival', a, sync);
    perfMark('t.mailArrival', b, sync);
    expect(perfSummary('t.mailArrival')?.count).toBe(2);
    stop();
    push(a);
    expect(kept.length).toBe(2);
    expect(removed).toBe(1);

    const failed: MailSource = { load: async () => ({ ok: false, msg: 'x' }), listen: () => () => {} };
    const none: unknown[] = [];
    subscribeMail(failed, (s) => none.push(s));
    await new Promise((r) => setTimeout(r, 0));
    expect(none).toEqual([]);
  });

  it('drops a load answered after the screen is gone', async () => {
    let answer: (v: { ok: true; data: MailStatePayload }) => void = () => {};
    const source: MailSource = { load: () => new Promise((r) => { answer = r; }), listen: () => () => {} };
    const kept: unknown[] = [];
    const stop = subscribeMail(source, (s) => kept.push(s));
    stop();
    answer({ ok: true, data: state([]) });
    await new Promise((r) => setTimeout(r, 0));
    expect(kept).toEqual([]);
  });
});
