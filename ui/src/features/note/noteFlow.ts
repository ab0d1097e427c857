// The note dialog's talk with the back end, apart from its drawing: every
// answer is applied only while the app store's note request still carries the
// dialog's opening number, so a late answer never touches a newer dialog.

import { BRAND } from '../../i18n/brand';
import type { CmdResult } from '../../helpers/commands';

export const TITLE_MAX = 80;

/** The folder names to show until (or unless) "note.folders" answers. */
export function fallbackFolders(lang: string): { notes: string; deleted: string } {
  if (lang.startsWith('en')) return { notes: `${BRAND.en.split(' ')[0]} Notes`, deleted: 'Deleted Notes' };
  return { notes: `${BRAND.zh}笔记`, deleted: '已删除的笔记' };
}

/** Nothing to keep: title and body are both blank. */
export const isEmptyNote = (title: string, body: string) => title.trim() === '' && body.trim() === '';

export interface NoteDeps {
  save: (id: string | undefined, title: string, body: string) => Promise<CmdResult>;
  remove: (id: string) => Promise<CmdResult>;
  /** The opening number of the note request now in the store, if any. */
  current: () => number | undefined;
  close: (session: number) => void;
  warn: (text: string) => void;
}

/** What the dialog shows after an answer; null when the answer came too late to matter. */
export type Outcome = { closed: true } | { closed: false; error: string } | null;

export async function saveFlow(session: number, id: string | undefined, title: string, body: string, deps: NoteDeps): Promise<Outcome> {
  const r = await deps.save(id, title, body);
  if (deps.current() !== session) return null;
  if (!r.ok) return { closed: false, error: r.msg };
  deps.close(session);
  return { closed: true };
}

export async function deleteFlow(session: number, id: string, deps: NoteDeps): Promise<Outcome> {
  const r = await deps.remove(id);
  if (deps.current() !== session) return null;
  if (!r.ok) {
    deps.warn(r.msg);
    return { closed: false, error: r.msg };
  }
  deps.close(session);
  return { closed: true };
}

/** A title cut to the field's limit, counted as the field counts. */
export const clipTitle = (s: string) => s.slice(0, TITLE_MAX);
