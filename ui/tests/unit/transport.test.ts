import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { detectTransport, LINK_LOST, openEnvelope, PROBE_MS, STALL_MS, STATE_ASK_MS, STREAM_GRACE_MS, webShellToken } from '../../src/bridge/transport';
import { Link } from '../../src/bridge/link';

describe('shell reply envelope', () => {
  it.each([
    [{ ok: true, value: { a: 1 } }, { a: 1 }],
    [{ ok: true, value: null }, null],
    [{ ok: true }, null],
    [{ ok: true, value: 0 }, 0],
  ])('%j gives its value', (reply, want) => {
    expect(openEnvelope(reply)).toEqual(want);
  });

  it.each([
    [{ ok: false, error: { code: 'E_NOT_FOUND', msg: '没有' } }, { code: 'E_NOT_FOUND', msg: '没有' }],
    [{ ok: false, error: 'refused' }, 'refused'],
  ])('%j throws its error', (reply, want) => {
    expect(() => openEnvelope(reply)).toThrow();
    try {
      openEnvelope(reply);
    } catch (e) {
      expect(e).toEqual(want);
    }
  });

  it.each([[null], ['text'], [{ ok: 'yes' }], [[1, 2]]])('%j is not an answer', (reply) => {
    expect(() => openEnvelope(reply)).toThrow();
  });
});

describe('shell detection', () => {
  it.each([
    ['#token=abc123', 'abc123'],
    ['#x=1&token=t0k', 't0k'],
    ['#token=', null],
    ['', null],
    ['#tokens=abc', null],
  ])('web shell token of %s', (hash, want) => {
    expect(webShellToken(hash)).toBe(want);
  });

  it('finds no shell in a plain browser page and none without a window', () => {
    expect(detectTransport(undefined)).toBeNull();
    expect(detectTransport({ location: { hash: '' } })).toBeNull();
  });

  it('prefers the desktop message handler and delivers its pushed events', async () => {
    const posted: unknown[] = [];
    const w: Record<string, unknown> = {
      location: { hash: '#token=ignored' },
      webkit: {
        messageHandlers: {
          qv: { postMessage: (m: unknown) => (posted.push(m), Promise.resolve({ ok: true, value: 5 })) },
        },
      },
    };
    const t = detectTransport(w)!;
    expect(t.kind).toBe('desktop');
    await expect(t.invoke('qv_call', { cmd: 'a.b', args: {} })).resolves.toBe(5);
    expect(posted).toEqual([{ op: 'qv_call', payload: { cmd: 'a.b', args: {} } }]);
    const got: unknown[] = [];
    const off = t.listen('qv://state', (p) => got.push(p));
    const deliver = w.__qvShellEvent as (n: string, p: unknown) => void;
    deliver('qv://state', '{"lang":"en"}');
    deliver('qv://state', { lang: 'zh-CN' });
    deliver('qv://mail', { x: 1 });
    off();
    deliver('qv://state', { lang: 'late' });
    expect(got).toEqual([{ lang: 'en' }, { lang: 'zh-CN' }]);
  });

  it('sends commands to /qv_call and shell operations to /shell_op, both with the token', async () => {
    const sent: [string, { headers: Record<string, string>; body: string }][] = [];
    const w = {
      location: { hash: '#token=tk1' },
      EventSource: function EventSource() {},
      fetch: async (url: string, init: { headers: Record<string, string>; body: string }) => {
        sent.push([url, init]);
        const value = url === '/shell_op' ? '/home/ann/docs' : 7;
        return { status: 200, text: async () => JSON.stringify({ ok: true, value }) };
      },
    };
    const t = detectTransport(w)!;
    expect(t.kind).toBe('web');
    await expect(t.invoke('qv_call', { cmd: 'a.b', args: { x: 1 } })).resolves.toBe(7);
    await expect(t.invoke('dialog.open', { directory: true })).resolves.toBe('/home/ann/docs');
    expect(sent.map(([u, i]) => [u, i.headers['X-QV-Token'], JSON.parse(i.body)])).toEqual([
      ['/qv_call', 'tk1', { cmd: 'a.b', args: { x: 1 } }],
      ['/shell_op', 'tk1', { op: 'dialog.open', payload: { directory: true } }],
    ]);
  });

  it.each([
    // the program's answers in turn ('ok', 'refused' = 403, 'gone' = no answer) → the page's finding
    [['ok', 'gone'], 'closed'],
    [['gone'], 'closed'],
    [['ok', 'refused'], 'restarted'],
    [['refused', 'refused'], 'up'], // a wrong key from the start is not a restart
    [['ok', 'ok'], 'up'],
  ])('answers %j leave the link %s, and a lost link sends nothing more', async (answers, want) => {
    let sent = 0;
    const w = {
      location: { hash: '#token=tk1' },
      EventSource: function EventSource() {},
      fetch: async () => {
        const a = answers[sent++];
        if (a === 'gone') throw new TypeError('Failed to fetch');
        return a === 'ok'
          ? { status: 200, text: async () => '{"ok":true,"value":1}' }
          : { status: 403, text: async () => '{"ok":false,"error":"forbidden"}' };
      },
    };
    const link = new Link();
    const seen: string[] = [];
    link.subscribe((s) => seen.push(s));
    const t = detectTransport(w, link)!;
    for (let i = 0; i < answers.length; i += 1) await t.invoke('qv_call', { cmd: 'a.b', args: {} }).catch(() => {});
    expect(link.state).toBe(want);
    expect(seen).toEqual(want === 'up' ? [] : [want]);
    if (want !== 'up') {
      await expect(t.invoke('qv_call', { cmd: 'a.b', args: {} })).rejects.toBe(LINK_LOST);
      expect(sent).toBe(answers.length);
    }
  });
});

describe('a page whose requests do not get through', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // Each request is answered when the test says so; `quickProbe` answers the
  // watch's own request at once, as a program does while a long command runs.
  function page(quickProbe: boolean) {
    const answers: (() => void)[] = [];
    const w = {
      location: { hash: '#token=tk1' },
      EventSource: function EventSource() {},
      fetch: (_url: string, init: { body: string }) => new Promise((resolve) => {
        const answer = () => resolve({ status: 200, text: async () => '{"ok":true,"value":1}' });
        if (quickProbe && answers.length > 0 && JSON.parse(init.body).cmd === 'snapshot.get') answer();
        else answers.push(answer);
      }),
    };
    const link = new Link();
    const t = detectTransport(w, link)!;
    return { t, link, answers };
  }

  it.each([
    // the program holds every request: the page says so after the watch's own request waited too
    [false, true],
    // one command takes long but the program answers others: nothing to say
    [true, false],
  ])('a program that answers other requests meanwhile (%s): the page says it waits: %s', async (quickProbe, says) => {
    const { t, link, answers } = page(quickProbe);
    const seen: boolean[] = [];
    link.subscribeWaiting(() => seen.push(link.waiting));
    const long = t.invoke('qv_call', { cmd: 'mail.test', args: {} });
    await vi.advanceTimersByTimeAsync(STALL_MS + PROBE_MS + 2_000);
    expect(link.waiting).toBe(says);
    // Everything is answered: the page carries on without the message.
    for (const a of answers) a();
    await long;
    await vi.advanceTimersByTimeAsync(2_000);
    expect(link.waiting).toBe(false);
    expect(seen).toEqual(says ? [true, false] : []);
  });
});

describe('a page whose event stream the program refused', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // One stream that the test refuses; commands answered at once, "snapshot.get"
  // with the program's pause as the test sets it.
  function page() {
    const streams: { fire: (type: string) => void; readyState: number }[] = [];
    const sent: string[] = [];
    let paused = false;
    function FakeSource(this: { readyState: number; close: () => void; addEventListener: (t: string, f: () => void) => void }) {
      const on = new Map<string, (() => void)[]>();
      this.readyState = 0;
      this.close = () => {};
      this.addEventListener = (t, f) => on.set(t, [...(on.get(t) ?? []), f]);
      const self = this;
      streams.push({ get readyState() { return self.readyState; }, fire: (t) => { self.readyState = 2; for (const f of on.get(t) ?? []) f(); } });
    }
    const w = {
      location: { hash: '#token=tk1' },
      EventSource: FakeSource,
      fetch: async (_url: string, init: { body: string }) => {
        const { cmd } = JSON.parse(init.body);
        sent.push(cmd);
        if (cmd === 'index.pause') paused = true;
        const value = cmd === 'snapshot.get' ? { paused } : null;
        return { status: 200, text: async () => JSON.stringify({ ok: true, value }) };
      },
    };
    const link = new Link();
    const t = detectTransport(w, link)!;
    const states: unknown[] = [];
    t.listen('qv://state', (s) => states.push(s));
    return { t, link, streams, sent, states };
  }

  it('asks for the state after each command and every few seconds, and says only that it may be late', async () => {
    const { t, link, streams, sent, states } = page();
    streams[0].fire('error');
    await vi.advanceTimersByTimeAsync(STREAM_GRACE_MS + 1_500);
    expect(link.late).toBe(true);
    expect(link.waiting).toBe(false);
    // The page's own click shows at once: the state asked right after the command says paused.
    await t.invoke('qv_call', { cmd: 'index.pause', args: {} });
    await vi.advanceTimersByTimeAsync(10);
    expect(states.at(-1)).toEqual({ paused: true });
    // Left alone, it keeps asking.
    const asked = sent.filter((c) => c === 'snapshot.get').length;
    await vi.advanceTimersByTimeAsync(STATE_ASK_MS * 3 + 10);
    expect(sent.filter((c) => c === 'snapshot.get').length).toBeGreaterThanOrEqual(asked + 3);
  });

  it('asks nothing while its events arrive', async () => {
    const { t, link, sent, states } = page();
    await t.invoke('qv_call', { cmd: 'index.pause', args: {} });
    await vi.advanceTimersByTimeAsync(STATE_ASK_MS * 3);
    expect(link.late).toBe(false);
    expect(sent).toEqual(['index.pause']);
    expect(states).toEqual([]);
  });
});
