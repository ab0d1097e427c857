// The drag-and-drop state of the window: files being dragged over it, the
// classified items of the last drop while its dialog is open, and the adding.
import { createStore, useStore } from '../../store/createStore';
import type { DropItem } from './groups';

export interface DropState {
  over: boolean;
  busy: boolean;
  items?: DropItem[];
  setOver: (on: boolean) => void;
  open: (items: DropItem[]) => void;
  close: () => void;
  setBusy: (on: boolean) => void;
}

/** While files are dragged over the window no text can be selected, and any selection is dropped. */
function markDragging(on: boolean): void {
  const root = globalThis.document?.documentElement;
  if (!root) return;
  if (on && !root.classList.contains('qv-dragging')) globalThis.getSelection?.()?.removeAllRanges();
  root.classList.toggle('qv-dragging', on);
}

export const dropStore = createStore<DropState>({
  over: false,
  busy: false,
  items: undefined,
  setOver: (on) => {
    markDragging(on);
    dropStore.setState({ over: on });
  },
  open: (items) => {
    markDragging(false);
    dropStore.setState({ items, over: false });
  },
  close: () => dropStore.setState({ items: undefined, busy: false }),
  setBusy: (on) => dropStore.setState({ busy: on }),
});

export function useDrop<T>(select: (s: DropState) => T): T {
  return useStore(dropStore, select);
}
