// The latest UI snapshot pushed by the back end, and the stream of notices.
// The store starts on its first listener: it subscribes to "qv://state" and
// "qv://notice" and fetches one snapshot with "snapshot.get". Whichever of the
// fetched and the pushed snapshot arrives last wins; both are complete, and a
// fresh one is pushed after every change, so the store converges.
// Single-threaded; listeners are called in the order they were added, and only
// for a snapshot that differs from the last.

import { shareEqual } from '../helpers/shareEqual';
import { callCommand, listenEvent, type CommandArgs } from './command';

/** The UI snapshot as far as the page frame reads it; screens read more fields. */
export interface GuiSnapshot {
  lang?: string;
  langPref?: string;
  firstRun?: boolean;
  paused?: boolean;
  sources?: SourceItem[];
  user?: { name?: string };
  [field: string]: unknown;
}

export interface SourceItem {
  label?: string;
  labelKey?: string;
  labelArgs?: Record<string, unknown>;
  [field: string]: unknown;
}

export interface Notice {
  kind: string;
  text: string;
  key?: string;
  args?: Record<string, unknown>;
}

type SnapListener = (snap: GuiSnapshot) => void;
type NoticeListener = (notice: Notice) => void;

export interface StoreDeps {
  call: (cmd: string, args?: CommandArgs) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
}

export class SnapshotStore {
  snap: GuiSnapshot | null = null;
  readonly subs = new Set<SnapListener>();
  readonly noticeSubs = new Set<NoticeListener>();
  started = false;

  constructor(private readonly deps: StoreDeps) {}

  private start(): void {
    if (this.started) return;
    this.started = true;
    this.deps.listen('qv://state', (payload) => this.take(payload as GuiSnapshot));
    this.deps.listen('qv://notice', (payload) => {
      for (const l of [...this.noticeSubs]) l(payload as Notice);
    });
    this.deps.call('snapshot.get').then(
      (snap) => this.take(snap as GuiSnapshot),
      () => {
        // Not reported, not retried: the next pushed snapshot fills the store.
      },
    );
  }

  private take(snap: GuiSnapshot): void {
    if (snap === null || snap === undefined) return; // listeners never see null
    // A state that reads as the last one changes nothing on the page: listeners
    // are not called, and the parts that read the same keep their objects, so a
    // screen that selects one of them does not draw again.
    const next = shareEqual(this.snap, snap);
    if (next === this.snap) return;
    this.snap = next;
    snap = next;
    for (const l of [...this.subs]) l(snap);
  }

  /** Adds a snapshot listener, calls it at once with the current snapshot if any. */
  subscribe(listener: SnapListener): () => void {
    this.start();
    // A fresh wrapper per subscription, so removing twice is harmless.
    const entry: SnapListener = (s) => listener(s);
    this.subs.add(entry);
    if (this.snap) entry(this.snap);
    return () => {
      this.subs.delete(entry);
    };
  }

  /** Adds a notice listener; it receives only notices that arrive afterwards. */
  onNotice(listener: NoticeListener): () => void {
    this.start();
    const entry: NoticeListener = (n) => listener(n);
    this.noticeSubs.add(entry);
    return () => {
      this.noticeSubs.delete(entry);
    };
  }

  /** Hands a notice made by the page to every notice listener. */
  notice(n: Notice): void {
    for (const l of [...this.noticeSubs]) l(n);
  }

  search(q: string, mode: 'keyword' | 'semantic'): Promise<unknown> {
    return this.deps.call('search.query', { q, mode });
  }

  candidates(): Promise<unknown> {
    return this.deps.call('fs.candidates');
  }

  estimate(path: string): Promise<unknown> {
    return this.deps.call('fs.estimate', { path });
  }
}

export const snapshotStore = new SnapshotStore({
  call: (cmd, args) => callCommand(cmd, args),
  listen: listenEvent,
});
