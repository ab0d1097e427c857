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

/** Stores the layout and reloads the page's own path without its query. */
export function switchLayout(layout: Layout): void {
  writeStored('local', 'qv.ui.layout', layout);
  const loc = globalThis.location;
  // The fragment stays: the web shell keeps its token there.
  if (loc) loc.assign(loc.pathname + loc.hash);
}
