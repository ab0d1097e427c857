// The tabs of one browser over one event stream: a small in-memory browser
// with Web Locks, BroadcastChannel and EventSource stands for the real one.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { REFUSED_RETRY_MS, startEventFeed, type EventFeed, type FeedWindow } from '../../src/bridge/sharedEvents';

class FakeSource {
  readyState = 0;
  closed = false;
  private readonly listeners = new Map<string, ((e: unknown) => void)[]>();
  constructor(readonly url: string) {}
  addEventListener(name: string, l: (e: unknown) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), l]);
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
  fire(name: string, data?: string) {
    for (const l of this.listeners.get(name) ?? []) l({ data });
  }
  wired(name: string) {
    return (this.listeners.get(name) ?? []).length;
  }
}

/** One browser: its locks, its channels and every stream its tabs open. */
function browser(share = true) {
  const sources: FakeSource[] = [];
  const channels = new Set<{ name: string; onmessage: ((e: MessageEvent) => void) | null }>();
  const held = new Map<string, boolean>();
  const queued = new Map<string, (() => void)[]>();
  const grant = (name: string, callback: () => Promise<void>) => {
    held.set(name, true);
    void callback().then(() => {
      held.set(name, false);
      const next = queued.get(name)?.shift();
      if (next) next();
    });
  };
  class Channel {
    onmessage: ((e: MessageEvent) => void) | null = null;
    constructor(readonly name: string) {
      channels.add(this);
    }
    postMessage(m: unknown) {
      const copy = structuredClone(m);
      for (const c of channels) if (c !== this && c.name === this.name) queueMicrotask(() => c.onmessage?.({ data: copy } as MessageEvent));
    }
    close() {
      channels.delete(this);
    }
  }
  const tab = (): FeedWindow => ({
    EventSource: function (url: string) {
      const s = new FakeSource(url);
      sources.push(s);
      return s;
    } as unknown as typeof EventSource,
    ...(share
      ? {
          BroadcastChannel: Channel as unknown as FeedWindow['BroadcastChannel'],
          navigator: {
            locks: {
              request(name: string, callback: () => Promise<void>) {
                if (held.get(name)) queued.set(name, [...(queued.get(name) ?? []), () => grant(name, callback)]);
                else grant(name, callback);
                return Promise.resolve();
              },
            },
          },
        }
      : {}),
  });
  return { tab, sources, open: () => sources.filter((s) => !s.closed) };
}

interface Heard {
  events: [string, string][];
  states: boolean[];
}

function openTab(b: ReturnType<typeof browser>, names: string[]): { feed: EventFeed; heard: Heard } {
  const heard: Heard = { events: [], states: [] };
  const feed = startEventFeed(b.tab(), 'k1', '/events?token=k1', {
    event: (name, data) => heard.events.push([name, data]),
    state: (up) => heard.states.push(up),
  });
  for (const n of names) feed.want(n);
  return { feed, heard };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the tabs of one browser', () => {
  it('share one stream, and each hears the events it wants, its own or another tab\'s', async () => {
    const b = browser();
    const tabs = [openTab(b, ['qv://state']), openTab(b, ['qv://state', 'qv://mail']), openTab(b, ['qv://notice'])];
    await settle();
    expect(b.open()).toHaveLength(1);
    const [stream] = b.open();
    for (const n of ['qv://state', 'qv://mail', 'qv://notice']) expect(stream.wired(n)).toBe(1);
    stream.fire('open');
    stream.fire('qv://state', '{"lang":"en"}');
    stream.fire('qv://mail', '{"n":1}');
    await settle();
    expect(tabs.map((t) => t.heard.states)).toEqual([[true], [true], [true]]);
    expect(tabs[0].heard.events).toContainEqual(['qv://state', '{"lang":"en"}']);
    expect(tabs[1].heard.events).toEqual([['qv://state', '{"lang":"en"}'], ['qv://mail', '{"n":1}']]);
    expect(tabs[2].heard.events).toContainEqual(['qv://mail', '{"n":1}']);

    // A broken stream is heard as such in every tab.
    stream.fire('error');
    await settle();
    expect(tabs.map((t) => t.heard.states.at(-1))).toEqual([false, false, false]);
  });

  it('hand the stream over when the tab holding it closes', async () => {
    const b = browser();
    const first = openTab(b, ['qv://state']);
    const second = openTab(b, ['qv://mail']);
    const third = openTab(b, ['qv://state']);
    await settle();
    const [old] = b.open();
    first.feed.stop();
    await settle();
    expect(old.closed).toBe(true);
    expect(b.open()).toHaveLength(1);
    const [next] = b.open();
    expect(next).not.toBe(old);
    await settle();
    for (const n of ['qv://state', 'qv://mail']) expect(next.wired(n)).toBe(1);
    next.fire('qv://mail', '{"n":2}');
    next.fire('qv://state', '{"s":2}');
    await settle();
    expect(second.heard.events).toContainEqual(['qv://mail', '{"n":2}']);
    expect(third.heard.events).toContainEqual(['qv://state', '{"s":2}']);
    expect(first.heard.events).toEqual([]);
  });

  it('each open a stream of their own where the browser cannot elect one', async () => {
    const b = browser(false);
    openTab(b, ['qv://state']);
    openTab(b, ['qv://state']);
    await settle();
    expect(b.open()).toHaveLength(2);
  });
});

describe('a stream the program refuses', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('is opened again only after the long wait, and a broken one is left to the browser', () => {
    const b = browser(false);
    const { heard } = openTab(b, ['qv://state']);
    const [first] = b.sources;
    first.readyState = 0; // broken: the browser connects again by itself
    first.fire('error');
    expect(b.sources).toHaveLength(1);
    first.readyState = 2; // refused
    first.fire('error');
    expect(heard.states).toEqual([false, false]);
    vi.advanceTimersByTime(REFUSED_RETRY_MS - 1);
    expect(b.sources).toHaveLength(1);
    vi.advanceTimersByTime(REFUSED_RETRY_MS);
    expect(b.sources).toHaveLength(2);
    expect(b.sources[1].wired('qv://state')).toBe(1);
  });
});
