// Whether the program behind the page still answers. In the web shell the
// program can stop (the page keeps its tab) or stop and start again (it then
// makes a new token and refuses the old one). Either way the page cannot
// continue: it stops asking and shows one state until it is opened afresh.
//   "up"         the program answers (or the page has not asked yet);
//   "closed"     the program's address no longer answers;
//   "restarted"  a program answers at the address but refuses the key this
//                page was opened with, after it had accepted it before.

export type LinkState = 'up' | 'closed' | 'restarted';

type Listener = (s: LinkState) => void;

export class Link {
  private value: LinkState = 'up';
  private accepted = false;
  private readonly subs = new Set<Listener>();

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

  subscribe(l: Listener): () => void {
    this.subs.add(l);
    return () => {
      this.subs.delete(l);
    };
  }
}

export const link = new Link();
