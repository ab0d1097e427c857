import { describe, expect, it } from 'vitest';
import { SnapshotStore, type GuiSnapshot, type Notice } from '../../src/bridge/snapshotStore';

/** A transport double that records calls and lets the test push events and answers. */
function harness(answer: (cmd: string) => Promise<unknown> = () => new Promise(() => {})) {
  const calls: [string, unknown][] = [];
  const handlers = new Map<string, ((p: unknown) => void)[]>();
  const store = new SnapshotStore({
    call: (cmd, args) => {
      calls.push([cmd, args]);
      return answer(cmd);
    },
    listen: (event, h) => {
      handlers.set(event, [...(handlers.get(event) ?? []), h]);
      return () => {};
    },
  });
  const push = (event: string, payload: unknown) => (handlers.get(event) ?? []).forEach((h) => h(payload));
  return { store, calls, handlers, push };
}

const snap = (n: number): GuiSnapshot => ({ lang: 'zh-CN', firstRun: false, n });

describe('snapshot store', () => {
  it('starts once: two subscriptions, one fetch, whichever arrives last wins', async () => {
    let resolve!: (v: unknown) => void;
    const h = harness(() => new Promise((r) => (resolve = r)));
    const seen: unknown[] = [];
    h.store.subscribe((s) => seen.push(s.n));
    h.store.subscribe(() => {});
    expect(h.calls).toEqual([['snapshot.get', undefined]]);
    expect([...h.handlers.keys()]).toEqual(['qv://state', 'qv://notice']);
    expect(seen).toEqual([]); // never called with null
    h.push('qv://state', snap(1));
    resolve(snap(2));
    await Promise.resolve();
    expect(seen).toEqual([1, 2]);
    expect(h.store.snap).toEqual(snap(2));
  });

  it('a pushed state that reads as the last calls no listener; a changed one keeps the parts that read the same', () => {
    const h = harness();
    const seen: GuiSnapshot[] = [];
    h.store.subscribe((s) => seen.push(s));
    const state = () => ({ lang: 'en', firstRun: false, sources: [{ id: 's1', label: 'Documents' }], storages: [{ id: 'l1', free: 22 }] });
    h.push('qv://state', state());
    h.push('qv://state', state());
    h.push('qv://state', JSON.parse(JSON.stringify(state())));
    expect(seen).toHaveLength(1);
    const changed = { ...state(), storages: [{ id: 'l1', free: 21 }] };
    h.push('qv://state', changed);
    expect(seen).toHaveLength(2);
    expect(seen[1].storages).toEqual([{ id: 'l1', free: 21 }]);
    expect(seen[1].sources).toBe(seen[0].sources);
    expect(h.store.snap).toBe(seen[1]);
  });

  it('calls a late listener at once, before subscribe returns', () => {
    const h = harness();
    h.store.subscribe(() => {});
    h.push('qv://state', snap(7));
    const seen: unknown[] = [];
    h.store.subscribe((s) => seen.push(s.n));
    expect(seen).toEqual([7]);
  });

  it('a notice listener alone starts the store; notices are not kept', () => {
    const h = harness();
    const early: Notice = { kind: 'ok', text: 'early' };
    const got: Notice[] = [];
    h.store.onNotice((n) => got.push(n));
    expect(h.calls.map((c) => c[0])).toEqual(['snapshot.get']);
    h.push('qv://notice', early);
    const late: Notice[] = [];
    h.store.onNotice((n) => late.push(n));
    h.store.notice({ kind: 'warn', text: 'page made' });
    expect(got.map((n) => n.text)).toEqual(['early', 'page made']);
    expect(late.map((n) => n.text)).toEqual(['page made']);
  });

  it('removing a listener stops it, and removing twice is harmless', () => {
    const h = harness();
    const seen: unknown[] = [];
    const off = h.store.subscribe((s) => seen.push(s.n));
    const other: unknown[] = [];
    h.store.subscribe((s) => other.push(s.n));
    off();
    off();
    h.push('qv://state', snap(3));
    expect(seen).toEqual([]);
    expect(other).toEqual([3]);
  });

  it('a failed first fetch is not retried; the next push fills the store', async () => {
    const h = harness(() => Promise.reject({ code: 'E_DB', msg: 'x' }));
    const seen: unknown[] = [];
    h.store.subscribe((s) => seen.push(s.n));
    await Promise.resolve();
    await Promise.resolve();
    expect(h.calls).toHaveLength(1);
    h.push('qv://state', snap(4));
    expect(seen).toEqual([4]);
  });

  it('sends the search, candidates and estimate commands', () => {
    const h = harness();
    void h.store.search('发票', 'keyword');
    void h.store.candidates();
    void h.store.estimate('/home/u/Documents');
    expect(h.calls).toEqual([
      ['search.query', { q: '发票', mode: 'keyword' }],
      ['fs.candidates', undefined],
      ['fs.estimate', { path: '/home/u/Documents' }],
    ]);
  });
});
