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
//
// Single-threaded like the rest of the page; no state beyond the event listeners.

import { link as pageLink, type Link } from './link';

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

type ShellWindow = Window & {
  EventSource?: typeof EventSource;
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

function webTransport(w: ShellWindow, token: string, link: Link): ShellTransport {
  const hub = new EventHub();
  let source: EventSource | null = null;
  const wired = new Set<string>();
  link.subscribe(() => {
    source?.close();
  });
  const send = async (op: string, payload: unknown): Promise<unknown> => {
    if (link.state !== 'up') throw LINK_LOST;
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
  // The event stream broke: one request finds out whether the program is still there.
  const probe = () => {
    if (link.state === 'up') send('qv_call', { cmd: 'snapshot.get', args: {} }).catch(() => {});
  };
  return {
    kind: 'web',
    invoke: send,
    listen(event, h) {
      const added = hub.add(event, h);
      if (!source && link.state === 'up') {
        source = new w.EventSource!(`/events?token=${encodeURIComponent(token)}`);
        source.addEventListener('error', probe);
      }
      if (!wired.has(event) && source) {
        wired.add(event);
        const es: EventSource = source;
        es.addEventListener(event, (e) => {
          let value: unknown;
          try {
            value = JSON.parse((e as MessageEvent<string>).data);
          } catch {
            return;
          }
          hub.deliver(event, value);
        });
      }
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
