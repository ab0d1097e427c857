// Grouping of dropped paths as the back end classified them, the broad paths
// (a whole drive, a home folder) that are never ticked by default, and the
// titles of dropped folders.

export interface DropSource {
  id: string;
  label: string;
  same: boolean;
}

export interface DropItem {
  path: string;
  name: string;
  /** 'unreachable': its drive did not answer; 'unreadable': its drive answered with an error. */
  kind: 'folder' | 'file' | 'missing' | 'unreachable' | 'unreadable';
  source?: DropSource | null;
  removable?: boolean;
  appData?: boolean;
  /** The folder is the home folder of the person running the program, wherever it lies. */
  home?: boolean;
  ext?: string;
  supported?: boolean;
  legacy?: boolean;
  fileId?: string | null;
  parent?: string;
}

export interface ParentGroup {
  parent: string;
  files: DropItem[];
}

export interface DropGroups {
  folders: DropItem[];
  nested: DropItem[];
  already: DropItem[];
  appData: DropItem[];
  indexed: DropItem[];
  waiting: DropItem[];
  parents: ParentGroup[];
  legacy: DropItem[];
  unsupported: DropItem[];
  missing: DropItem[];
}

/** The note of an item that cannot be added: what a person can act on. */
export function missingNoteKey(it: DropItem): string {
  if (it.kind === 'unreachable') return 'v2.drop.unreachableNote';
  if (it.kind === 'unreadable') return 'v2.drop.unreadableNote';
  return 'v2.drop.missingNote';
}

/** Splits the items into the dialog's groups, each keeping the items' order. */
export function groupDropped(items: readonly DropItem[]): DropGroups {
  const g: DropGroups = {
    folders: [], nested: [], already: [], appData: [], indexed: [], waiting: [], parents: [], legacy: [], unsupported: [], missing: [],
  };
  const byParent = new Map<string, ParentGroup>();
  for (const it of items) {
    if (it.kind === 'missing' || it.kind === 'unreachable' || it.kind === 'unreadable') g.missing.push(it);
    else if (it.kind === 'folder') {
      // The data folder is refused whatever else holds, so it is never offered.
      if (it.appData) g.appData.push(it);
      else if (it.source?.same) g.already.push(it);
      else if (it.source) g.nested.push(it);
      else g.folders.push(it);
    } else if (it.fileId) g.indexed.push(it);
    else if (it.source) g.waiting.push(it);
    // Old Office files are collected by name only, so the back end calls them
    // supported; dropped alone they are still only worth a warning.
    else if (it.legacy) g.legacy.push(it);
    else if (it.supported) {
      const parent = it.parent ?? '';
      let pg = byParent.get(parent);
      if (!pg) {
        pg = { parent, files: [] };
        byParent.set(parent, pg);
        g.parents.push(pg);
      }
      pg.files.push(it);
    } else g.unsupported.push(it);
  }
  return g;
}

export type BroadKind = 'drive' | 'home' | null;

const POSIX_DRIVE = [/^\/media\/[^/]+\/[^/]+$/, /^\/run\/media\/[^/]+\/[^/]+$/, /^\/mnt\/[^/]+$/];
const POSIX_HOME = [/^\/home$/, /^\/home\/[^/]+$/, /^\/root$/];

/** Whether a path is a whole drive or a home folder (Windows and Linux forms). */
export function broadKind(path: string): BroadKind {
  const p = path.trim();
  if (p.startsWith('/') && !p.startsWith('//')) {
    const q = p.replace(/\/+$/, '') || '/';
    if (q === '/' || POSIX_DRIVE.some((re) => re.test(q))) return 'drive';
    if (POSIX_HOME.some((re) => re.test(q))) return 'home';
    return null;
  }
  const w = p.replace(/\//g, '\\').replace(/\\+$/, '');
  if (/^[A-Za-z]:$/.test(w) || /^\\\\[^\\]+\\[^\\]+$/.test(w)) return 'drive';
  if (/^[A-Za-z]:\\users(\\[^\\]+)?$/i.test(w)) return 'home';
  return null;
}

/** How broad a dropped folder is: by its path, or as the home folder the back end recognised. */
export function droppedBroadKind(it: Pick<DropItem, 'path' | 'home'>): BroadKind {
  return broadKind(it.path) ?? (it.home ? 'home' : null);
}

/** The title of a dropped folder: "D:\" for a drive root, "/" for the root, else its name. */
export function driveTitle(path: string, name: string): string {
  if (broadKind(path) !== 'drive') return name;
  const p = path.trim();
  const letter = /^([A-Za-z]):/.exec(p);
  if (letter) return `${letter[1].toUpperCase()}:\\`;
  if (/^\/+$/.test(p)) return '/';
  return name;
}

/** The last non-empty component of a path, or the path itself. */
export function lastPart(path: string): string {
  const parts = path.split(/[\\/]/).filter((x) => x !== '');
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

/** A tickable row: a dropped folder, a nested folder, or the folder of dropped files. */
export type TickKey = `f:${string}` | `n:${string}` | `p:${string}`;

/** Folders are ticked unless broad; nested and parent folders start unticked. */
export function defaultTicks(g: DropGroups): Set<TickKey> {
  return new Set(g.folders.filter((f) => droppedBroadKind(f) === null).map((f) => `f:${f.path}` as TickKey));
}

/** The ticked paths in the order they are added: folders, nested folders, parent folders. */
export function tickedPaths(g: DropGroups, ticks: ReadonlySet<TickKey>): string[] {
  return [
    ...g.folders.filter((f) => ticks.has(`f:${f.path}`)).map((f) => f.path),
    ...g.nested.filter((f) => ticks.has(`n:${f.path}`)).map((f) => f.path),
    ...g.parents.filter((p) => p.parent !== '' && ticks.has(`p:${p.parent}`)).map((p) => p.parent),
  ];
}

export function hasTickable(g: DropGroups): boolean {
  return g.folders.length + g.nested.length + g.parents.length > 0;
}
