// The save dialog's arithmetic: total size, copies already saved per
// location, the first ticks, and the commands a start sends, in order.

export interface SaveLocation {
  id: string;
  kind?: string;
  label?: string;
  status?: string;
  isDefault?: boolean;
  target?: string;
  freeGB?: number | null;  // null until the drive has answered
  note?: string;
}

export interface SaveCopy {
  fileId: string;
  locationId: string;
  status: string;
}

/** Kilobytes of all the files together. */
export const totalKB = (files: readonly { sizeKB?: number }[]) =>
  files.reduce((s, f) => s + (typeof f.sizeKB === 'number' && f.sizeKB > 0 ? f.sizeKB : 0), 0);

/** Per location, how many of these files already have a copy there that did not fail. */
export function alreadySaved(fileIds: readonly string[], copies: readonly SaveCopy[]): Map<string, number> {
  const ids = new Set(fileIds);
  const out = new Map<string, number>();
  for (const c of copies) {
    if (!ids.has(c.fileId) || c.status === 'failed') continue;
    out.set(c.locationId, (out.get(c.locationId) ?? 0) + 1);
  }
  return out;
}

/** Ticked at the start: default locations that can be written now. */
export const firstTicks = (locations: readonly SaveLocation[]) =>
  locations.filter((l) => l.isDefault === true && l.status === 'ok').map((l) => l.id);

/** Locations whose sign-in the user started and that now answer "ok". */
export const nowConnected = (waiting: readonly string[], locations: readonly SaveLocation[]) =>
  waiting.filter((id) => locations.some((l) => l.id === id && l.status === 'ok'));

export interface Command {
  cmd: string;
  args: Record<string, unknown>;
}

/** The commands "Start saving" sends: the copies first, then the remembered defaults. */
export function startCommands(fileIds: readonly string[], ticked: readonly string[], remember: boolean,
  locations: readonly SaveLocation[]): Command[] {
  const out: Command[] = [{ cmd: 'files.save_copies', args: { fileIds: [...fileIds], locationIds: [...ticked] } }];
  if (!remember) return out;
  for (const l of locations) {
    const on = ticked.includes(l.id);
    if (l.status === 'ok' && (l.isDefault === true) !== on) out.push({ cmd: 'storage.set_default', args: { id: l.id, on } });
  }
  return out;
}
