// The web shell's events for every tab of the page in one browser, over one
// event stream. A browser keeps at most six connections to one address, and a
// stream holds one for as long as it is open: with a stream in each tab, six
// tabs would leave no connection for any command. So one tab, chosen with a
// held Web Lock, holds the stream and hands each event to the others over a
// BroadcastChannel; when that tab closes the browser lets the lock go and the
// next tab in line takes the stream over. A browser without either facility
// gives each tab a stream of its own.
//
// Messages on the channel (named after the page's key, so tabs of another run
// of the program never mix in):
//   {t: 'event', name, data}  the holder passes an event on (data: its JSON text)
//   {t: 'state', up}          the holder's stream opened (true) or broke (false)
//   {t: 'want', names}        a tab asks the holder to pass these events on
//   {t: 'holder'}             a tab has just taken the stream: say what you want
//
// The program keeps a few streams in all and refuses one past them; a refused
// stream is opened again only after a long wait, so that pages of more browsers
// than it keeps settle instead of taking turns.
//
// Single-threaded like the rest of the page.

/** What a tab hears from the events, whoever holds the stream. */
export interface EventFeedHooks {
  /** An event of one of the wanted names, with its data as JSON text. */
  event(name: string, data: string): void;
  /** The stream opened (true), or broke or was refused (false). */
  state(up: boolean): void;
}

export interface EventFeed {
  /** From now on the events of this name reach the hooks. */
  want(name: string): void;
  /** Closes the stream (or leaves it to another tab) for good. */
  stop(): void;
}

/** A refused stream is tried again after this, plus up to REFUSED_SPREAD_MS so browsers do not come back together. */
export const REFUSED_RETRY_MS = 30_000;
const REFUSED_SPREAD_MS = 10_000;

type Timer = ReturnType<typeof setTimeout>;

interface LockManagerLike {
  request(name: string, callback: () => Promise<void>): Promise<unknown>;
}

interface BroadcastChannelLike {
  postMessage(message: unknown): void;
  close(): void;
  onmessage: ((e: MessageEvent) => void) | null;
}

export interface FeedWindow {
  EventSource?: typeof EventSource;
  BroadcastChannel?: new (name: string) => BroadcastChannelLike;
  navigator?: { locks?: LockManagerLike };
}

/** One event stream of this tab, opened again after the program refused it. */
class StreamHolder {
  private source: EventSource | null = null;
  private readonly names = new Set<string>();
  private retry: Timer | null = null;
  private stopped = false;

  constructor(
    private readonly open: () => EventSource,
    private readonly hooks: EventFeedHooks,
  ) {}

  start(): void {
    if (this.stopped || this.source) return;
    const es = this.open();
    this.source = es;
    for (const name of this.names) this.wire(es, name);
    es.addEventListener('open', () => this.hooks.state(true));
    es.addEventListener('error', () => {
      if (this.stopped || this.source !== es) return;
      // A stream that broke is tried again by the browser on its own; one the
      // program refused (no room, or a key it no longer takes) is closed for good.
      const refused = es.readyState === 2;
      if (refused) {
        es.close();
        this.source = null;
        this.retry = setTimeout(() => {
          this.retry = null;
          this.start();
        }, REFUSED_RETRY_MS + Math.random() * REFUSED_SPREAD_MS);
      }
      this.hooks.state(false);
    });
  }

  want(name: string): void {
    if (this.names.has(name)) return;
    this.names.add(name);
    if (this.source) this.wire(this.source, name);
  }

  stop(): void {
    this.stopped = true;
    this.source?.close();
    this.source = null;
    if (this.retry !== null) clearTimeout(this.retry);
    this.retry = null;
  }

  private wire(es: EventSource, name: string): void {
    es.addEventListener(name, (e) => this.hooks.event(name, (e as MessageEvent<string>).data));
  }
}

/** A stream of this tab alone. */
function ownFeed(open: () => EventSource, hooks: EventFeedHooks): EventFeed {
  const holder = new StreamHolder(open, hooks);
  holder.start();
  return { want: (name) => holder.want(name), stop: () => holder.stop() };
}

/** The stream every tab of this page key shares in this browser. */
function sharedFeed(w: FeedWindow, key: string, open: () => EventSource, hooks: EventFeedHooks): EventFeed {
  const name = `qv-events:${key}`;
  const channel = new w.BroadcastChannel!(name);
  const wanted = new Set<string>();
  let holder: StreamHolder | null = null;
  let holderUp: boolean | null = null; // the held stream's last state, once known
  let letGo: (() => void) | null = null;
  let stopped = false;

  channel.onmessage = (e: MessageEvent) => {
    const m = e.data as { t?: unknown; name?: unknown; data?: unknown; up?: unknown; names?: unknown };
    if (holder) {
      if (m.t === 'want' && Array.isArray(m.names)) {
        for (const n of m.names) if (typeof n === 'string') holder.want(n);
        if (holderUp !== null) channel.postMessage({ t: 'state', up: holderUp });
      }
      return;
    }
    if (m.t === 'event' && typeof m.name === 'string' && typeof m.data === 'string') hooks.event(m.name, m.data);
    else if (m.t === 'state' && typeof m.up === 'boolean') hooks.state(m.up);
    else if (m.t === 'holder' && wanted.size > 0) channel.postMessage({ t: 'want', names: [...wanted] });
  };

  void w.navigator!.locks!.request(name, () => new Promise<void>((release) => {
    if (stopped) {
      release();
      return;
    }
    letGo = release;
    holder = new StreamHolder(open, {
      event(n, data) {
        hooks.event(n, data);
        channel.postMessage({ t: 'event', name: n, data });
      },
      state(up) {
        holderUp = up;
        hooks.state(up);
        channel.postMessage({ t: 'state', up });
      },
    });
    for (const n of wanted) holder.want(n);
    holder.start();
    channel.postMessage({ t: 'holder' });
  })).catch(() => {});

  return {
    want(n) {
      if (wanted.has(n)) return;
      wanted.add(n);
      if (holder) holder.want(n);
      else channel.postMessage({ t: 'want', names: [n] });
    },
    stop() {
      stopped = true;
      holder?.stop();
      holder = null;
      letGo?.();
      letGo = null;
      channel.onmessage = null;
      channel.close();
    },
  };
}

/**
 * Starts this tab's events: over the stream the tabs share where the browser
 * can elect one tab to hold it, else over a stream of its own.
 */
export function startEventFeed(w: FeedWindow, key: string, url: string, hooks: EventFeedHooks): EventFeed {
  const open = () => new w.EventSource!(url);
  const canShare = typeof w.BroadcastChannel === 'function' && typeof w.navigator?.locks?.request === 'function';
  return canShare ? sharedFeed(w, key, open, hooks) : ownFeed(open, hooks);
}
