// The screens' ways to the back end. Three styles: fire and report
// (`runCommand`: the answer arrives with the next snapshot, a failure becomes a
// warning toast), result wrappers (a `CmdResult`, never a throw) and two raw
// reads for the advanced area. No command error reaches the user unhandled.

import { callCommand, type CommandArgs } from '../bridge/command';
import { errorText } from '../bridge/errorText';
import { snapshotStore, type Notice } from '../bridge/snapshotStore';
import { pickFolder } from '../bridge/pickFolder';
import { catalogue } from '../i18n/catalogue';
import { pageLabel, labelText } from './labels';

export type CmdResult<T = unknown> = { ok: true; data: T } | { ok: false; msg: string };

/** What the helpers need of the page; tests pass their own. */
export interface HelperDeps {
  call: (cmd: string, args?: CommandArgs) => Promise<unknown>;
  notice: (n: Notice) => void;
  t: (key: string, args?: Record<string, unknown>) => string;
}

function catalogueText(key: string, args: Record<string, unknown> = {}): string {
  const opts: Record<string, unknown> = { replace: args };
  if (typeof args.count === 'number') opts.count = args.count;
  return catalogue.t(key, opts) as string;
}

export const pageDeps: HelperDeps = {
  call: (cmd, args) => callCommand(cmd, args ?? {}),
  notice: (n) => snapshotStore.notice(n),
  t: catalogueText,
};

/** Sends a command whose answer is not needed; a failure becomes a warning toast. Never rejects. */
export async function runCommand(cmd: string, args: CommandArgs = {}, deps: HelperDeps = pageDeps): Promise<void> {
  try {
    await deps.call(cmd, args);
  } catch (e) {
    deps.notice({ kind: 'warn', text: errorText(e) });
  }
}

/** How long adding a folder keeps asking while its drive's first look is under way. */
export const DRIVE_PATIENCE_MS = 30_000;
/** How often it asks meanwhile. */
export const DRIVE_ASK_AGAIN_MS = 2_000;

/** Whether a refusal says the drive has not answered yet but may still: a slow drive, found out in a moment. */
function mayAnswerSoon(err: unknown): boolean {
  if (err === null || typeof err !== 'object') return false;
  const { key, args } = err as { key?: unknown; args?: unknown };
  return key === 'err.core.driveNotAnswering' && args !== null && typeof args === 'object'
    && (args as { mayAnswer?: unknown }).mayAnswer === true;
}

const pause = (ms: number) => new Promise<void>((resolve) => { setTimeout(resolve, ms); });

/**
 * Adds a folder to the library. A drive that has not answered its first look
 * may be a slow one (a share over a slow link, a disk spinning up): the folder
 * is asked for again every two seconds for up to half a minute, the person
 * told once that the drive is being waited for. Any other failure, or the
 * drive still silent, becomes a warning toast. Never rejects.
 */
export async function addSourceFolder(path: string, deps: HelperDeps = pageDeps,
  wait: (ms: number) => Promise<void> = pause, now: () => number = Date.now): Promise<void> {
  const since = now();
  let told = false;
  for (;;) {
    try {
      await deps.call('fs.add_folder', { path });
      return;
    } catch (e) {
      if (!mayAnswerSoon(e) || now() - since >= DRIVE_PATIENCE_MS) {
        deps.notice({ kind: 'warn', text: errorText(e) });
        return;
      }
      if (!told) {
        deps.notice({ kind: 'info', text: deps.t('msg.folder.waitingForDrive', { path }), key: 'msg.folder.waitingForDrive', args: { path } });
        told = true;
      }
      await wait(DRIVE_ASK_AGAIN_MS);
    }
  }
}

/** Sends any command and answers a `CmdResult`. */
export async function callResult<T = unknown>(cmd: string, args: CommandArgs = {}, deps: HelperDeps = pageDeps): Promise<CmdResult<T>> {
  try {
    return { ok: true, data: (await deps.call(cmd, args)) as T };
  } catch (e) {
    return { ok: false, msg: errorText(e) };
  }
}

export const checkDatabase = () => callResult('diag.check');
export const openDataFolder = () => callResult('diag.open_dir');
export const exportLogs = (level: 'all' | 'warn' | 'error') => callResult('logs.export', { level });
export const listFiles = (query: CommandArgs) => callResult('files.list', query);
export const getNote = (id: string) => callResult('note.get', { id });
/** A missing id saves a new note. */
export const saveNote = (id: string | undefined, title: string, body: string, deps: HelperDeps = pageDeps) =>
  callResult('note.save', { id: id ?? '', title, body }, deps);
export const deleteNote = (id: string) => callResult<null>('note.delete', { id });
export const noteFolders = () => callResult('note.folders');
export const classifyDrop = (paths: string[], deps: HelperDeps = pageDeps) =>
  callResult<{ items: unknown[] }>('fs.classify_drop', { paths }, deps);
export const askLlm = (q: string) => callResult('llm.answer', { q });

/** The index parameters the rebuild card shows; rejects on failure. */
export function getSearchParams(deps: HelperDeps = pageDeps): Promise<{ chunkChars: number; overlapChars: number }> {
  return deps.call('index.search_params', {}) as Promise<{ chunkChars: number; overlapChars: number }>;
}

/** Queues the keyword-index rebuild; rejects on failure. */
export function rebuildKeywords(deps: HelperDeps = pageDeps): Promise<unknown> {
  return deps.call('index.rebuild_keywords', {});
}

export const folderCandidates = () => snapshotStore.candidates();
export const folderEstimate = (path: string) => snapshotStore.estimate(path);
export const pickSourceFolder = () => pickFolder(catalogueText('state.cmd.pickFolder'));

export interface SearchResult {
  q: string;
  mode: string;
  hits: unknown[];
  ms: number;
  expanded: string[];
  synUsed: string[];
}

export function emptySearch(q: string, mode: string): SearchResult {
  return { q, mode, hits: [], ms: 0, expanded: [], synUsed: [] };
}

/** Something worth searching: a letter or digit of any script. */
const SEARCHABLE = /[\p{L}\p{N}]/u;

/** Searches unless the query holds nothing searchable; a failure gives the empty result and a toast. */
export async function runSearch(q: string, mode: string, deps: HelperDeps = pageDeps): Promise<SearchResult> {
  if (q.trim() === '' || !SEARCHABLE.test(q)) return emptySearch(q, mode);
  try {
    return (await deps.call('search.query', { q, mode })) as SearchResult;
  } catch (e) {
    deps.notice({ kind: 'warn', text: errorText(e) });
    return emptySearch(q, mode);
  }
}

/**
 * Opens a file, at a page when one is given, and from page 2 on tells the user
 * whether the reader jumped there. The reply's `jumped` says whether it did.
 */
export async function openFileAt(id: string, name: string, page = 0, deps: HelperDeps = pageDeps): Promise<void> {
  const where = page > 0 ? labelText(deps.t, pageLabel(name, page)) : '';
  let reply: unknown;
  try {
    reply = await deps.call('files.open', { id, page });
  } catch (e) {
    deps.notice({ kind: 'warn', text: errorText(e) });
    return;
  }
  if (page < 2) return;
  const jumped = (reply as { jumped?: unknown } | null)?.jumped === true;
  const args = { name, where, page };
  const key = jumped ? 'state.open.jumped' : name.toLowerCase().endsWith('.pdf') ? 'state.open.notJumpedPdf' : 'state.open.notJumped';
  deps.notice({ kind: jumped ? 'ok' : 'info', text: deps.t(key, args) });
}
