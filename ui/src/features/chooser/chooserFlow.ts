// The folder chooser of the web shell: the page browses folders through the
// shell operation "dialog.list_folders" and returns the chosen folder's path as
// the desktop's folder dialog would. Only folder names ever reach the page.

import { shellOperation } from '../../bridge/command';

export interface FolderEntry {
  name: string;
  path: string;
  /** A link whose drive did not answer when the folder was listed. */
  unreachable?: boolean;
}

/** One folder's listing: its absolute path, its parent ("" for "/") and the folders inside. */
export interface FolderListing {
  path: string;
  parent: string;
  folders: FolderEntry[];
  truncated: boolean;
}

/** True when the shell answered "dialog.open" by asking the page to show its own chooser. */
export function wantsPageChooser(answer: unknown): boolean {
  return answer !== null && typeof answer === 'object' && (answer as { chooser?: unknown }).chooser === 'page';
}

/** The listing in a shell answer, or null when the answer is not one. */
export function readListing(v: unknown): FolderListing | null {
  if (v === null || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.path !== 'string' || typeof o.parent !== 'string' || !Array.isArray(o.folders)) return null;
  const folders: FolderEntry[] = [];
  for (const f of o.folders) {
    const e = f as Record<string, unknown> | null;
    if (e && typeof e.name === 'string' && typeof e.path === 'string') {
      folders.push(e.unreachable === true ? { name: e.name, path: e.path, unreachable: true } : { name: e.name, path: e.path });
    }
  }
  return { path: o.path, parent: o.parent, folders, truncated: o.truncated === true };
}

/** Lists the folders inside `path` ("" is the home folder); rejects with the shell's error value. */
export async function listFolders(path: string, op = shellOperation): Promise<FolderListing> {
  const answer = await op('dialog.list_folders', { path });
  const listing = readListing(answer);
  if (!listing) throw `unexpected folder listing: ${JSON.stringify(answer)}`;
  return listing;
}
