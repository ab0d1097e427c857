// One file record by id for the preview: the snapshot's recent files first,
// else one read by id. Read again when the snapshot's file counters change, so
// a file that was just parsed shows its new state. A late reply for an id the
// pane no longer shows is dropped.

import { useEffect, useState } from 'react';
import { useApp } from '../../store/appStore';
import { readFilesById } from '../files/readById';
import type { FileFacts } from './searchLogic';

export type FileRecord = FileFacts & { id: string; name?: string };

export function useFileRecord(id: string | null): FileRecord | undefined {
  const recent = useApp((s) => s.snap?.recentFiles);
  const counters = useApp((s) => s.snap?.fileSummary);
  const [read, setRead] = useState<FileRecord | undefined>(undefined);
  const fromSnap = id && Array.isArray(recent) ? (recent as FileRecord[]).find((f) => f?.id === id) : undefined;
  useEffect(() => {
    if (!id || fromSnap) return undefined;
    let live = true;
    void readFilesById([id]).then((r) => {
      if (live && r.ok) setRead((r.data as FileRecord[]).find((f) => f.id === id));
    });
    return () => { live = false; };
    // the counters object changes with every library change worth a re-read
  }, [id, fromSnap, counters]);
  if (!id) return undefined;
  return fromSnap ?? (read?.id === id ? read : undefined);
}
