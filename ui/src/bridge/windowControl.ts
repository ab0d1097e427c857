// The window shell's page-side window module: minimise, maximise, close and
// moving the window from the page's own title bars. Loaded on demand.
import { shellOperation } from './command';

export type WindowAction = 'min' | 'max' | 'close';

/** "min" minimises, "max" toggles maximised, anything else closes the window. */
export function windowAction(action: string): Promise<unknown> {
  if (action === 'min') return shellOperation('window.minimize');
  if (action === 'max') return shellOperation('window.toggle_maximize');
  return shellOperation('window.close');
}

/** Starts moving the window with the pointer (a press on a drag region). */
export function startDragging(): Promise<unknown> {
  return shellOperation('window.start_dragging');
}
