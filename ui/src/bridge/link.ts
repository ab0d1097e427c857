// Whether the program behind the page still answers. In the web shell the
// program can stop (the page keeps its tab) or stop and start again (it then
// makes a new token and refuses the old one). Either way the page cannot
// continue: it stops asking and shows one state until it is opened afresh.
//   "up"         the program answers (or the page has not asked yet);
//   "closed"     the program's address no longer answers;
//   "restarted"  a program answers at the address but refuses the key this
//                page was opened with, after it had accepted it before.
// Short of that, the link can be "waiting": the program is there but this
// page's requests or its events do not get through for now (the browser holds
// them back). The page then says so and carries on once they get through
// again. Or the page can be "late": its requests get through but its events do
// not (the program has no room for another event stream), so it asks for the
// state itself and may show a change a few seconds after it happened.

export type LinkState = 'up' | 'closed' | 'restarted';

type Listener = (s: LinkState) => void;

export class Link {
  private value: LinkState = 'up';
  private accepted = false;
  private held = false;
  private behind = false;
  private readonly subs = new Set<Listener>();
  private readonly waitSubs = new Set<() => void>();

  get state(): LinkState {
    return this.value;
  }

  /** The program answered a request with this page's key. */
  answered(): void {
    this.accepted = true;
  }

  /** A request could not reach the program at all. */
  unreachable(): void {
    this.lose('closed');
  }

  /**
   * The program refused this page's key. Only after the key had worked does
   * that mean a restart; a page opened with a wrong key keeps showing its
   * failures as they come.
   */
  refused(): void {
    if (this.accepted) this.lose('restarted');
  }

  private lose(s: LinkState): void {
    if (this.value !== 'up') return; // the first finding stands
    this.value = s;
    for (const l of [...this.subs]) l(s);
  }

  /** True while the page's requests do not get through. */
  get waiting(): boolean {
    return this.held;
  }

  setWaiting(on: boolean): void {
    if (this.held === on) return;
    this.held = on;
    for (const l of [...this.waitSubs]) l();
  }

  /** True while the page's requests get through but its events do not. */
  get late(): boolean {
    return this.behind;
  }

  setLate(on: boolean): void {
    if (this.behind === on) return;
    this.behind = on;
    for (const l of [...this.waitSubs]) l();
  }

  /** Called whenever `waiting` or `late` changes. */
  subscribeWaiting(l: () => void): () => void {
    this.waitSubs.add(l);
    return () => {
      this.waitSubs.delete(l);
    };
  }

  subscribe(l: Listener): () => void {
    this.subs.add(l);
    return () => {
      this.subs.delete(l);
    };
  }
}

export const link = new Link();
