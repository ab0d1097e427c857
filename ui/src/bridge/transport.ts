// The page's one channel to the program. Two shells carry it:
//
// Desktop window (WebKitGTK): the shell registers the script message handler
// "qv" with replies, so `window.webkit.messageHandlers.qv.postMessage({op, payload})`
// returns a promise of the shell's reply envelope. The shell pushes events by
// calling `window.__qvShellEvent(name, payload)` (payload as a value or as JSON text).
//
// Web shell (loopback HTTP): the page is opened as `http://127.0.0.1:PORT/#token=TOKEN`.
// Commands are `POST /qv_call` with header `X-QV-Token`; events arrive as
// server-sent events on `GET /events?token=TOKEN`, the event name being the
// push event's name and the data its JSON payload.
//
// Both shells answer a command with the same envelope: {"ok":true,"value":…}
// or {"ok":false,"error":ApiError or text}. Operations (`op`) the page sends:
//   "qv_call"                {cmd, args}
//   "window.minimize", "window.toggle_maximize", "window.close", "window.start_dragging"
//   "dialog.open"            {directory, multiple, title}  → chosen path text or null
//   "dialog.list_folders"    {path}  → the folders inside path (web shell only)
// The web shell has no window of its own: it takes every other operation as
// `POST /shell_op` {op, payload} with the token, answers the window operations
// with null and "dialog.open" with {chooser: "page"}, upon which the page shows
// its own folder chooser over "dialog.list_folders" (a test build may queue the
// answer of the next folder dialog instead).
//
// The web shell's program can stop or restart under an open tab: the transport
// tells `link` what it finds (no answer at all, or the page's key refused after
// it had worked), and from then on sends nothing and closes the event stream.
// It also tells `link` while the page's requests or events do not get through
// (see STALL_MS), so that the page says so instead of waiting without a sign.
// While the events do not arrive but requests do (the program refused the
// stream for want of room), the page asks for the state itself after each
// command and every STATE_ASK_MS, and hands it on as the pushed state would
// be, so that what a click did shows within moments all the same.
// The tabs of the page in one browser share one event stream (sharedEvents.ts).
//
// Single-threaded like the rest of the page.

import { link as pageLink, type Link } from './link';
import { startEventFeed, type EventFeed, type EventFeedHooks, type FeedWindow } from './sharedEvents';

export type EventHandler = (payload: unknown) => void;

export interface ShellTransport {
  readonly kind: 'desktop' | 'web';
  /** Sends one operation; resolves with the envelope's value, rejects with its error. */
  invoke(op: string, payload: unknown): Promise<unknown>;
  /** Adds a listener for a pushed event; returns the function that removes it. */
  listen(event: string, handler: EventHandler): () => void;
}

interface Envelope {
  ok?: unknown;
  value?: unknown;
  error?: unknown;
}

/** Turns a shell reply envelope into the value, or throws its error. */
export function openEnvelope(reply: unknown): unknown {
  if (reply !== null && typeof reply === 'object') {
    const env = reply as Envelope;
    if (env.ok === true) return env.value === undefined ? null : env.value;
    if (env.ok === false) throw env.error === undefined ? 'unknown failure' : env.error;
  }
  throw `unexpected reply from the shell: ${safeText(reply)}`;
}

function safeText(v: unknown): string {
  try {
    return typeof v === 'string' ? v : JSON.stringify(v) ?? String(v);
  } catch {
    return String(v);
  }
}

/** Event listeners by name, shared by both transports. */
class EventHub {
  private readonly byName = new Map<string, Set<EventHandler>>();

  add(event: string, handler: EventHandler): { remove: () => void; first: boolean } {
    let set = this.byName.get(event);
    const first = !set;
    if (!set) {
      set = new Set();
      this.byName.set(event, set);
    }
    // Wrap so the same function may listen twice and each removal is independent.
    const entry: EventHandler = (p) => handler(p);
    set.add(entry);
    return { remove: () => set.delete(entry), first };
  }

  deliver(event: string, payload: unknown): void {
    const set = this.byName.get(event);
    if (!set) return;
    for (const h of [...set]) h(payload);
  }
}

interface WebkitHandler {
  postMessage(message: unknown): Promise<unknown> | undefined;
}

type ShellWindow = Window & FeedWindow & {
  webkit?: { messageHandlers?: Record<string, WebkitHandler | undefined> };
  __qvShellEvent?: (name: string, payload: unknown) => void;
};

function desktopHandler(w: unknown): WebkitHandler | null {
  const h = (w as ShellWindow | undefined)?.webkit?.messageHandlers?.qv;
  return h && typeof h.postMessage === 'function' ? h : null;
}

/** The web shell's token from a location hash such as "#token=abc", or null. */
export function webShellToken(hash: string | undefined | null): string | null {
  if (!hash) return null;
  const params = new URLSearchParams(hash.replace(/^#/, ''));
  const token = params.get('token');
  return token && token.length > 0 ? token : null;
}

function desktopTransport(w: ShellWindow, handler: WebkitHandler): ShellTransport {
  const hub = new EventHub();
  w.__qvShellEvent = (name: string, payload: unknown) => {
    let value = payload;
    if (typeof payload === 'string') {
      try {
        value = JSON.parse(payload);
      } catch {
        value = payload;
      }
    }
    hub.deliver(name, value);
  };
  return {
    kind: 'desktop',
    async invoke(op, payload) {
      const reply = await handler.postMessage({ op, payload });
      return openEnvelope(reply);
    },
    listen(event, h) {
      return hub.add(event, h).remove;
    },
  };
}

/** What a request of a page whose program is gone rejects with. */
export const LINK_LOST = 'the program no longer answers';

/**
 * When the page says its requests do not get through: a request unanswered
 * for STALL_MS sends one quick request of its own, and if that is unanswered
 * for PROBE_MS too the requests are being held back (a long command alone
 * answers the quick one at once); the event stream down for STREAM_GRACE_MS
 * (longer than a broken stream takes to open again).
 */
export const STALL_MS = 4_000;
export const PROBE_MS = 3_000;
export const STREAM_GRACE_MS = 5_000;
const WATCH_TURN_MS = 1_000;
/** How often a page without events asks for the state: a change shows a few seconds late at most. */
export const STATE_ASK_MS = 3_000;

function webTransport(w: ShellWindow, token: string, link: Link): ShellTransport {
  const hub = new EventHub();
  let feed: EventFeed | null = null;
  link.subscribe(() => {
    feed?.stop();
    feed = null;
    link.setWaiting(false);
    setLate(false);
  });

  // Without events the state is asked for; one request at a time, and a
  // command answered meanwhile has it asked once more afterwards.
  let asking = false;
  let askAgain = false;
  let asker: ReturnType<typeof setInterval> | null = null;
  const askState = () => {
    if (!link.late || link.state !== 'up') return;
    if (asking) {
      askAgain = true;
      return;
    }
    asking = true;
    request('qv_call', { cmd: 'snapshot.get', args: {} }, false)
      .then((snap) => {
        if (link.late && snap !== null) hub.deliver('qv://state', snap);
      })
      .catch(() => {})
      .finally(() => {
        asking = false;
        if (askAgain) {
          askAgain = false;
          askState();
        }
      });
  };
  const setLate = (on: boolean) => {
    link.setLate(on);
    if (on && asker === null) {
      asker = setInterval(askState, STATE_ASK_MS);
      askState();
    } else if (!on && asker !== null) {
      clearInterval(asker);
      asker = null;
    }
  };

  // Requests in flight (by number, with their start) and the watch over them.
  let serial = 0;
  const inFlight = new Map<number, number>();
  let probeSince: number | null = null;
  let throughAt = 0;
  let streamDownSince: number | null = null;
  let watch: ReturnType<typeof setTimeout> | null = null;
  const judge = () => {
    const now = Date.now();
    const held = probeSince !== null && now - probeSince >= PROBE_MS;
    const deaf = streamDownSince !== null && now - streamDownSince >= STREAM_GRACE_MS;
    link.setWaiting(link.state === 'up' && held);
    setLate(link.state === 'up' && deaf);
  };
  const turn = () => {
    watch = null;
    if (link.state !== 'up') return;
    const now = Date.now();
    // A request counts as waiting from its start, or from the last quick answer
    // that showed requests getting through: a long command is looked at once
    // every STALL_MS, not on every turn.
    let oldest = now;
    for (const since of inFlight.values()) oldest = Math.min(oldest, Math.max(since, throughAt));
    if (probeSince === null && now - oldest >= STALL_MS) {
      probeSince = now;
      request('qv_call', { cmd: 'snapshot.get', args: {} }, false)
        .then(() => {
          throughAt = Date.now();
        })
        .catch(() => {})
        .finally(() => {
          probeSince = null;
          judge();
        });
    }
    judge();
    if (inFlight.size > 0 || probeSince !== null || streamDownSince !== null) arm();
  };
  const arm = () => {
    if (watch === null) watch = setTimeout(turn, WATCH_TURN_MS);
  };

  const request = async (op: string, payload: unknown, watched: boolean): Promise<unknown> => {
    if (link.state !== 'up') throw LINK_LOST;
    const id = ++serial;
    if (watched) {
      inFlight.set(id, Date.now());
      arm();
    }
    let res: Response;
    try {
      res = await w.fetch(op === 'qv_call' ? '/qv_call' : '/shell_op', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-QV-Token': token },
        body: JSON.stringify(op === 'qv_call' ? payload : { op, payload }),
      });
    } catch (e) {
      // Only a request that never got an answer ends up here: nothing listens at the address.
      link.unreachable();
      throw e;
    } finally {
      inFlight.delete(id);
    }
    if (res.status === 403) link.refused();
    else if (res.status >= 200 && res.status < 300) link.answered();
    const body = await res.text();
    let reply: unknown;
    try {
      reply = JSON.parse(body);
    } catch {
      throw `HTTP ${res.status}: ${body}`;
    }
    return openEnvelope(reply);
  };
  // The event stream broke or was refused: one request finds out whether the
  // program is still there (and still takes this page's key).
  const probe = () => {
    if (link.state === 'up') request('qv_call', { cmd: 'snapshot.get', args: {} }, false).catch(() => {});
  };
  const hooks: EventFeedHooks = {
    event(name, data) {
      let value: unknown;
      try {
        value = JSON.parse(data);
      } catch {
        return;
      }
      hub.deliver(name, value);
    },
    state(up) {
      if (up) {
        streamDownSince = null;
      } else {
        streamDownSince ??= Date.now();
        probe();
        arm();
      }
      judge();
    },
  };
  return {
    kind: 'web',
    async invoke(op, payload) {
      try {
        return await request(op, payload, true);
      } finally {
        if (op === 'qv_call') askState();
      }
    },
    listen(event, h) {
      const added = hub.add(event, h);
      if (!feed && link.state === 'up') {
        feed = startEventFeed(w, token, `/events?token=${encodeURIComponent(token)}`, hooks);
      }
      feed?.want(event);
      return added.remove;
    },
  };
}

/** Picks the transport for this page, or null outside both shells. */
export function detectTransport(w: unknown, link: Link = pageLink): ShellTransport | null {
  if (typeof w !== 'object' || w === null) return null;
  const win = w as ShellWindow;
  const handler = desktopHandler(win);
  if (handler) return desktopTransport(win, handler);
  const token = webShellToken(win.location?.hash);
  if (token && typeof win.fetch === 'function' && typeof win.EventSource === 'function') {
    return webTransport(win, token, link);
  }
  return null;
}
