// The layout choice: "new" (the default) or "classic", from the page address
// parameter `ui` or local storage `qv.ui.layout`. Fixed for the page's life;
// switching stores the choice and reloads.

import { readStored, writeStored } from './storage';

export type Layout = 'new' | 'classic';

function isLayout(v: string | null): v is Layout {
  return v === 'new' || v === 'classic';
}

/** The layout to show; a valid `ui` parameter is also stored. */
export function currentLayout(search: string = globalThis.location?.search ?? ''): Layout {
  try {
    const param = new URLSearchParams(search).get('ui');
    if (isLayout(param)) {
      writeStored('local', 'qv.ui.layout', param);
      return param;
    }
  } catch {
    return 'new';
  }
  const stored = readStored('local', 'qv.ui.layout');
  return isLayout(stored) ? stored : 'new';
}

/** The parts of the window a layout switch touches. */
export interface ReloadTarget {
  location: { pathname: string; hash: string; reload(): void };
  history?: { replaceState(data: unknown, unused: string, url: string): void };
}

/**
 * Stores the layout and loads the page's own path afresh without its query.
 * Going to the same path and fragment would only move within the page, so the
 * address is rewritten in place and then reloaded. The fragment stays: the web
 * shell keeps its token there.
 */
export function switchLayout(layout: Layout, win: ReloadTarget | undefined = globalThis as unknown as ReloadTarget): void {
  writeStored('local', 'qv.ui.layout', layout);
  const loc = win?.location;
  if (!loc) return;
  try {
    win.history?.replaceState(null, '', loc.pathname + loc.hash);
  } catch {
    // the page still reloads; a `ui` parameter left in the address then decides once more
  }
  loc.reload();
}
