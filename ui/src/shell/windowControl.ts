// Window buttons and drag regions of the page's own title bars. The window
// module is loaded on first use; outside the shells nothing happens.

import type { MouseEvent } from 'react';
import { IN_APP } from '../bridge/command';

/** "min" minimises, "max" toggles maximised, any other value closes the window. */
export async function windowControl(action: string): Promise<void> {
  if (!IN_APP) return;
  const mod = await import('../bridge/windowControl');
  await mod.windowAction(action);
}

const CONTROL = 'button, a, input, textarea, select, [data-action]';

/** Props that make an element a drag region: a press moves the window. */
export function dragRegion(toggleOnDoubleClick = false) {
  return {
    'data-qv-drag-region': '',
    onMouseDown(e: MouseEvent<HTMLElement>) {
      if (!IN_APP || e.button !== 0 || e.detail !== 1) return;
      if ((e.target as Element).closest?.(CONTROL)) return;
      void import('../bridge/windowControl').then((m) => m.startDragging());
    },
    onDoubleClick: toggleOnDoubleClick
      ? (e: MouseEvent<HTMLElement>) => {
          // Only the bar itself: a double click on a control inside does not count.
          if (e.target === e.currentTarget) void windowControl('max');
        }
      : undefined,
  };
}
