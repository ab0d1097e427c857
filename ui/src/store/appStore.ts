// The page-wide store: the latest snapshot, the current screen and the context
// that brought the user there, the interface mode, the short messages and the
// note dialog. Screens read it through selectors and move only with `go`.
// Single-threaded; a toast's removal timer removes by id and the note dialog's
// session number keeps a late close from closing a newer dialog.

import { createStore, useStore } from './createStore';
import type { GuiSnapshot } from '../bridge/snapshotStore';
import { readStored, removeStored, writeStored } from '../shell/storage';

export type Page = 'home' | 'files' | 'index' | 'search' | 'tasks' | 'settings';
export type Mode = 'simple' | 'advanced';
export type ToastKind = 'ok' | 'warn' | 'info';

/** What a screen is told when it is opened; every field optional. */
export interface NavContext {
  from?: string;
  detail?: string;
  sec?: string;
  fileFilter?: string;
  fileId?: string;
  smart?: string;
  openAddFolder?: boolean;
  taskFilter?: string;
  [field: string]: unknown;
}

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export interface NoteDialog {
  id?: string;
  session: number;
}

export interface AppState {
  snap?: GuiSnapshot;
  page: Page;
  ctx?: NavContext;
  mode: Mode;
  toasts: Toast[];
  note?: NoteDialog;
  go: (page: Page, ctx?: NavContext) => void;
  consumeNavFlag: (field: string) => boolean;
  openNote: (id?: string) => void;
  closeNote: (session?: number) => void;
  setMode: (mode: Mode) => void;
  toast: (kind: ToastKind, text: string) => void;
}

/** How long a short message stays. */
export const TOAST_MS = 4200;
/** Short messages kept at once; a new one pushes out the oldest. */
export const TOAST_MAX = 3;

/** The screen the page opens on, taking the one-shot return mark of a reload. */
export function firstScreen(): { page: Page; ctx?: NavContext } {
  const back = readStored('session', 'qv.return');
  removeStored('session', 'qv.return');
  if (back === 'settings') {
    return { page: 'settings', ctx: { from: '开关 AI 后刷新', detail: '界面模式', sec: 'mode' } };
  }
  return { page: 'home' };
}

export function storedMode(): Mode {
  return readStored('local', 'qv.mode') === 'advanced' ? 'advanced' : 'simple';
}

export function createAppStore(first = firstScreen(), mode: Mode = storedMode()) {
  let toastCounter = 0;
  let noteCounter = 0;
  const store = createStore<AppState>({
    snap: undefined,
    page: first.page,
    ctx: first.ctx,
    mode,
    toasts: [],
    note: undefined,
    go: (page, ctx) => store.setState({ page, ctx }),
    consumeNavFlag: (field) => {
      const ctx = store.getState().ctx;
      if (!ctx || !ctx[field]) return false;
      store.setState({ ctx: { ...ctx, [field]: undefined } });
      return true;
    },
    openNote: (id) => {
      noteCounter += 1;
      store.setState({ note: { id, session: noteCounter } });
    },
    closeNote: (session) => {
      const note = store.getState().note;
      if (session !== undefined && note?.session !== session) return;
      store.setState({ note: undefined });
    },
    setMode: (m) => {
      writeStored('local', 'qv.mode', m);
      store.setState({ mode: m });
    },
    toast: (kind, text) => {
      toastCounter += 1;
      const id = toastCounter;
      store.setState((s) => ({ toasts: [...s.toasts.slice(-(TOAST_MAX - 1)), { id, kind, text }] }));
      setTimeout(() => {
        store.setState((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
      }, TOAST_MS);
    },
  });
  return store;
}

export const appStore = createAppStore();

/** Selects a value of the page-wide store. */
export function useApp<T>(select: (s: AppState) => T): T {
  return useStore(appStore, select);
}

/** True in the advanced interface mode. */
export function isAdvanced(): boolean {
  return useApp((s) => s.mode === 'advanced');
}

/** The page's AI-features flag, fixed for the page's life: off only when stored as "off". */
export const aiFeatures: boolean = readStored('local', 'qv.feature.ai') !== 'off';
