// Storage kinds and copy states: how a storage location and a saved copy are
// drawn wherever they appear (side column, copy badges, detail pane, save
// dialog). Unknown kinds draw as the local disk; unknown states as queued.

import { Cloud, HardDrive, Usb, type LucideIcon } from 'lucide-react';

export interface StorageKind {
  icon: LucideIcon;
  color: string;
  bg: string;
  /** Catalogue keys of the one-letter short form and the "how" sentence. */
  short: string;
  how: string;
  cloud: boolean;
}

const kind = (icon: LucideIcon, color: string, bg: string, name: string, cloud = false): StorageKind => ({
  icon, color, bg, short: `savedlg.short.${name}`, how: `savedlg.how.${name}`, cloud,
});

export const STORAGE_KINDS: Record<string, StorageKind> = {
  local: kind(HardDrive, '#2a56c6', '#e8efff', 'local'),
  removable: kind(Usb, '#b45309', '#fff4dc', 'removable'),
  gdrive: kind(Cloud, '#1f9d55', '#e3f6ea', 'gdrive', true),
  baidu: kind(Cloud, '#2563eb', '#e0ecff', 'baidu', true),
};

export function storageKind(k: unknown): StorageKind {
  return (typeof k === 'string' && STORAGE_KINDS[k]) || STORAGE_KINDS.local;
}

export interface CopyState {
  label: string;
  color: string;
}

const copy = (name: string, color: string): CopyState => ({ label: `savedlg.copy.${name}`, color });

export const COPY_STATES: Record<string, CopyState> = {
  queued: copy('queued', 'var(--c-ink-3)'),
  uploading: copy('uploading', 'var(--c-primary-ink)'),
  saved: copy('saved', 'var(--c-ok)'),
  failed: copy('failed', 'var(--c-bad)'),
  waiting_net: copy('waiting_net', 'var(--c-warn)'),
  waiting_device: copy('waiting_device', 'var(--c-warn)'),
  cancelled: copy('cancelled', 'var(--c-off)'),
};

export function copyState(s: unknown): CopyState {
  return (typeof s === 'string' && COPY_STATES[s]) || COPY_STATES.queued;
}

/** States that draw a progress bar; the two waiting ones draw it in the warning colour. */
const BAR_STATES = new Set(['uploading', 'queued', 'waiting_net', 'waiting_device']);

export interface CopyRowView {
  label: string;
  color: string;
  /** Bar width in percent, or null for no bar. */
  bar: number | null;
  barWarn: boolean;
  /** " 43%" while saving, else empty. */
  percent: string;
  spinner: boolean;
  /** Catalogue key when the path is not known, else null and `path` holds it. */
  pathKey: string | null;
  path: string;
}

const clampPct = (p: unknown): number => (typeof p === 'number' && Number.isFinite(p) ? Math.min(100, Math.max(0, p)) : 0);

/** How one copy row reads in the detail pane. */
export function copyRow(c: { status?: string; progress?: number; destPath?: string }): CopyRowView {
  const status = typeof c.status === 'string' && c.status in COPY_STATES ? c.status : 'queued';
  const st = COPY_STATES[status];
  const uploading = status === 'uploading';
  const hasPath = typeof c.destPath === 'string' && c.destPath !== '';
  return {
    label: st.label,
    color: st.color,
    bar: BAR_STATES.has(status) ? clampPct(c.progress) : null,
    barWarn: status === 'waiting_net' || status === 'waiting_device',
    percent: uploading ? ` ${Math.round(clampPct(c.progress))}%` : '',
    spinner: uploading,
    pathKey: hasPath ? null : status === 'saved' ? 'files.copyPath.missing' : 'files.copyPath.pending',
    path: hasPath ? (c.destPath as string) : '',
  };
}

export function StorageIcon({ kind: k, size = 16 }: { kind: unknown; size?: number }) {
  const s = storageKind(k);
  const Icon = s.icon;
  return (
    <span className="storage-icon" style={{ background: s.bg, color: s.color, width: size + 8, height: size + 8 }}>
      <Icon size={size} aria-hidden="true" />
    </span>
  );
}
