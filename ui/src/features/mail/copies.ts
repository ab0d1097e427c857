// What the page offers for a saved copy of a message, decided only from the
// state the core reports: a copy reads as done only when the core says so.

import type { MailCopyView } from './mailIndex';

export interface StorageLocation {
  id: string;
  label: string;
  labelKey?: string;
  labelArgs?: Record<string, unknown>;
  kind: string;
  status: string;
  isDefault?: boolean;
}

export interface CopyRowView {
  textKey: string;
  open: boolean;
  cancel: boolean;
  retry: boolean;
}

/** The row text and the buttons a copy offers in its state. */
export function copyRow(c: MailCopyView): CopyRowView {
  switch (c.status) {
    case 'queued':
    case 'running':
      return { textKey: 'mailb.copyRow.progress', open: false, cancel: true, retry: false };
    case 'complete':
      return { textKey: 'mailb.copyRow.verified', open: true, cancel: false, retry: false };
    case 'partial_failed':
    case 'failed':
      return { textKey: 'mailb.copyRow.incomplete', open: false, cancel: false, retry: true };
    case 'cancelled':
      return { textKey: 'mailb.copyRow.cancelled', open: false, cancel: false, retry: true };
    case 'historical':
      return { textKey: 'mailb.copyRow.historical', open: c.progress === 100 && c.completedParts.length > 0, cancel: false, retry: false };
    default:
      // A state this page does not know offers nothing rather than a wrong action.
      return { textKey: 'mailb.copyRow.incomplete', open: false, cancel: false, retry: false };
  }
}

/** Locations a copy may go to: this PC's and removable drives. */
export function copyLocations(storages: unknown): StorageLocation[] {
  if (!Array.isArray(storages)) return [];
  return (storages as StorageLocation[]).filter((s) => s && (s.kind === 'local' || s.kind === 'removable'));
}

/** The location chosen at first: the usable default, else the first usable, else none. */
export function preselectLocation(locations: readonly StorageLocation[]): string | null {
  const usable = locations.filter((l) => l.status === 'ok');
  return (usable.find((l) => l.isDefault) ?? usable[0])?.id ?? null;
}

/** Copies the tasks card lists: those still to finish or needing the user. */
export function taskCopies(copies: readonly MailCopyView[]): MailCopyView[] {
  return copies.filter((c) => c.status !== 'complete' && c.status !== 'historical');
}
