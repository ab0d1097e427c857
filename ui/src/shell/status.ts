// The short background status of the two frames: the new layout's task dock
// and the classic title bar's task chip. Both read only the snapshot.

import type { GuiSnapshot } from '../bridge/snapshotStore';
import { libraryFigures, snapTasks } from '../helpers/labels';

export type StatusIcon = 'paused' | 'busy' | 'failed' | 'done' | 'waiting';

export interface StatusText {
  icon: StatusIcon;
  key: string;
  count?: number;
  /** Colour class of the chip's icon. */
  tone?: 'warn' | 'primary' | 'bad' | 'muted' | 'ok';
}

/** The dock counts queued tasks as busy, whatever their kind. */
export function dockStatus(snap: GuiSnapshot | undefined): StatusText & { busy: boolean } {
  const f = libraryFigures(snap);
  const queued = snapTasks(snap).filter((t) => t.status === 'queued').length;
  const busyCount = f.running + queued;
  const paused = snap?.paused === true;
  const busy = busyCount > 0;
  if (paused) return { icon: 'paused', key: 'v2.dock.paused', busy };
  if (busy) return { icon: 'busy', key: 'v2.dock.busy', count: busyCount, busy };
  if (f.failed > 0) return { icon: 'failed', key: 'v2.dock.filesFailed', count: f.failed, busy };
  if (f.failedTasks > 0) return { icon: 'failed', key: 'v2.dock.tasksFailed', count: f.failedTasks, busy };
  return { icon: 'done', key: 'v2.dock.done', busy };
}

/** The chip counts running tasks and queued mail saves; other queued work shows no running state. */
export function chipStatus(snap: GuiSnapshot | undefined, ai: boolean): StatusText {
  const f = libraryFigures(snap);
  const queuedSaves = snapTasks(snap).filter((t) => t.kind === 'mail_favorite' && t.status === 'queued').length;
  const engineReady = (snap?.engine as { status?: string } | undefined)?.status === 'ready';
  if (snap?.paused === true) return { icon: 'paused', key: 'shell.chip.paused', tone: 'warn' };
  if (f.running > 0 || queuedSaves > 0) {
    return { icon: 'busy', key: 'shell.chip.running', count: f.running + queuedSaves, tone: 'primary' };
  }
  if (f.failed > 0) return { icon: 'failed', key: 'shell.chip.filesFailed', count: f.failed, tone: 'bad' };
  if (f.failedTasks > 0) return { icon: 'failed', key: 'shell.chip.tasksFailed', count: f.failedTasks, tone: 'bad' };
  if (ai && f.waiting > 0) {
    return { icon: 'waiting', key: engineReady ? 'shell.chip.waitEngine' : 'shell.chip.aiMissing', tone: 'muted' };
  }
  return { icon: 'done', key: 'shell.chip.allDone', tone: 'ok' };
}

/** The badge of the collect entry: failed plus offline files. */
export function collectBadge(snap: GuiSnapshot | undefined): number {
  const f = libraryFigures(snap);
  return f.failed + f.offline;
}

/** The classic sidebar's badges: running tasks (else failed files, as a warning) on tasks; "!" on index when a source is offline. */
export function sidebarBadges(snap: GuiSnapshot | undefined): { tasks?: { text: string; warn: boolean }; index?: string } {
  const f = libraryFigures(snap);
  const out: { tasks?: { text: string; warn: boolean }; index?: string } = {};
  if (f.running > 0) out.tasks = { text: String(f.running), warn: false };
  else if (f.failed > 0) out.tasks = { text: String(f.failed), warn: true };
  if ((snap?.sources ?? []).some((s) => s.status === 'offline')) out.index = '!';
  return out;
}
