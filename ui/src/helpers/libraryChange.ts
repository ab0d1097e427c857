// The library's change mark: a number the program's pushed state carries that
// moves with every change the library commits, and only then. A screen that
// shows a list read from the library asks for it again when the mark moves,
// rather than on a timer, so an open page at rest asks for nothing.

import { appStore } from '../store/appStore';

/** The change mark of a pushed state; undefined when it carries none. */
export function libraryChangeOf(snap: Record<string, unknown> | undefined | null): number | undefined {
  const v = snap?.libraryChange;
  return typeof v === 'number' ? v : undefined;
}

/** Calls `fn` each time the page's state comes with another change mark; returns the unsubscribe. */
export function onLibraryChange(fn: () => void): () => void {
  let last = libraryChangeOf(appStore.getState().snap);
  return appStore.subscribe((s) => {
    const now = libraryChangeOf(s.snap);
    if (now === last) return;
    last = now;
    fn();
  });
}
