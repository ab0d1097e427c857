// The command call: the page's one road to the back end. Every screen sends
// commands through `callCommand`; nothing here retries, queues or times out,
// so commands run side by side on the program's command threads.

import { detectTransport, type ShellTransport } from './transport';

/** The transport of this page, fixed when the script loads (null outside both shells). */
export const transport: ShellTransport | null = detectTransport(
  typeof window === 'undefined' ? undefined : window,
);

/** True when the page runs inside one of the program's shells. */
export const IN_APP: boolean = transport !== null;

/**
 * True when the page runs in a browser through the web shell: there a drop
 * hands the page file contents but never where the files lie.
 */
export const IN_BROWSER: boolean = transport?.kind === 'web';

/** The error value of a failed command. */
export interface ApiError {
  code: string;
  msg: string;
  key?: string;
  args?: Record<string, unknown>;
}

export type CommandArgs = Record<string, unknown>;

/**
 * Sends the command `cmd` with `args`; resolves with its answer, rejects with the
 * error value (or the shell's failure text). Outside the shells it rejects at once.
 */
export function callCommand<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  if (!transport) return Promise.reject('not inside the desktop shell');
  return transport.invoke('qv_call', { cmd, args }) as Promise<T>;
}

/** Sends one of the shell's own operations (window control, dialogs). */
export function shellOperation(op: string, payload: unknown = {}): Promise<unknown> {
  if (!transport) return Promise.resolve(null);
  return transport.invoke(op, payload);
}

/** Listens to a pushed event; a no-op outside the shells. */
export function listenEvent(event: string, handler: (payload: unknown) => void): () => void {
  if (!transport) return () => {};
  return transport.listen(event, handler);
}
