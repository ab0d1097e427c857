// The collect area's inbox: which group a file belongs to and how many each holds.
import type { GuiSnapshot } from '../../bridge/snapshotStore';
import { libraryFigures, recentByModified } from '../../helpers/labels';
import { itemLabel } from '../../i18n/translate';
import type { TableFile } from './blocks';

export type InboxGroup = 'done' | 'busy' | 'attn';
export const INBOX_GROUPS: readonly InboxGroup[] = ['done', 'busy', 'attn'];
/** Rows shown per inbox group. */
export const INBOX_ROWS = 6;

export function inboxGroup(state: string | undefined): InboxGroup {
  if (state === 'keyword' || state === 'semantic') return 'done';
  if (state === 'queued' || state === 'parsing') return 'busy';
  return 'attn';
}

/** Files needing OCR count as needing attention only while the AI features are on. */
export function inboxCounts(snap: GuiSnapshot | undefined, ai: boolean): Record<InboxGroup, number> {
  const f = libraryFigures(snap);
  return {
    done: f.keyword,
    busy: f.queued + (f.scanning ? 1 : 0),
    attn: f.failed + f.offline + f.cloud + f.legacy + (ai ? f.needsOcr : 0),
  };
}

export function recentFiles(snap: GuiSnapshot | undefined): TableFile[] {
  return Array.isArray(snap?.recentFiles) ? (snap.recentFiles as TableFile[]) : [];
}

export function inboxRows(snap: GuiSnapshot | undefined, group: InboxGroup): TableFile[] {
  const all = recentByModified(recentFiles(snap), Number.MAX_SAFE_INTEGER);
  return all.filter((f) => inboxGroup(f.state) === group).slice(0, INBOX_ROWS);
}

/** The name of a file's source for the tables, or "—" when it is unknown. */
export function sourceNameOf(snap: GuiSnapshot | undefined, id: string | undefined): string {
  const s = (snap?.sources ?? []).find((x) => x.id === id);
  return (s && itemLabel(s as { label?: string })) || '—';
}
