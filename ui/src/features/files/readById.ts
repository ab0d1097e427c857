// File records the snapshot does not carry, read by id. Bad id lists never
// reach the back end; callers with more ids read them in slices of 100.

import { useEffect, useState } from 'react';
import { callCommand } from '../../bridge/command';
import { errorText } from '../../bridge/errorText';
import { catalogue } from '../../i18n/catalogue';
import type { CmdResult } from '../../helpers/commands';
import { useApp } from '../../store/appStore';
import type { FileItem } from './fileList';

export const MAX_IDS = 100;
const MAX_ID_BYTES = 128;
const utf8 = new TextEncoder();

export interface ReadDeps {
  call: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  t: (key: string) => string;
}

const pageReadDeps: ReadDeps = {
  call: (cmd, args) => callCommand(cmd, args),
  t: (key) => catalogue.t(key) as string,
};

/** Up to 100 file records by id, repeats read once; the reply's order. */
export async function readFilesById(ids: readonly unknown[], deps: ReadDeps = pageReadDeps): Promise<CmdResult<FileItem[]>> {
  const unique = [...new Set(ids)];
  const valid = (id: unknown): id is string => typeof id === 'string' && id !== '' && utf8.encode(id).length <= MAX_ID_BYTES;
  if (unique.length > MAX_IDS || !unique.every(valid)) return { ok: false, msg: deps.t('state.meta.tooMany') };
  if (unique.length === 0) return { ok: true, data: [] };
  try {
    const reply = await deps.call('files.get_many', { ids: unique });
    const list = Array.isArray(reply) ? reply : (reply as { items?: unknown } | null)?.items;
    return { ok: true, data: (Array.isArray(list) ? list : []) as FileItem[] };
  } catch (e) {
    const isError = e !== null && typeof e === 'object' && 'msg' in e;
    return { ok: false, msg: isError ? errorText(e) : deps.t('state.meta.readFail') };
  }
}

/**
 * What a file read by id may have changed with: the snapshot's `real` flag and
 * the library's state counts. Snapshots arrive up to four times a second, so
 * the file is read again only when one of these moves.
 */
export function fileRefreshKey(snap: Record<string, unknown> | undefined): string {
  const fs = (snap?.fileSummary ?? {}) as Record<string, unknown>;
  return JSON.stringify([snap?.real ?? null, fs.keyword ?? 0, fs.semantic ?? 0, fs.needsOcr ?? 0, fs.failed ?? 0, fs.offline ?? 0]);
}

/** The snapshot's recent file with this id, if any. */
export function recentFile(snap: Record<string, unknown> | undefined, id: string | undefined): FileItem | undefined {
  if (!id || !Array.isArray(snap?.recentFiles)) return undefined;
  return (snap.recentFiles as FileItem[]).find((f) => f?.id === id);
}

/** One file by id: from the snapshot when it is there, else read, and read again when the library's figures change. */
export function useFileById(id: string | undefined): FileItem | undefined {
  const hit = useApp((s) => recentFile(s.snap, id));
  const figures = useApp((s) => fileRefreshKey(s.snap));
  const [read, setRead] = useState<{ id: string; file: FileItem } | null>(null);
  const inSnapshot = hit !== undefined;
  useEffect(() => {
    if (!id || inSnapshot) return;
    let live = true;
    void readFilesById([id]).then((r) => {
      if (!live) return;
      const file = r.ok ? r.data.find((f) => f?.id === id) : undefined;
      setRead(file ? { id, file } : null);
    });
    return () => {
      live = false;
    };
  }, [id, inSnapshot, figures]);
  return hit ?? (read && read.id === id ? read.file : undefined);
}
