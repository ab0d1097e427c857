// Windowed lists: every row has the same height, and only the rows in view,
// plus a margin above and below, are drawn.

/**
 * The first and last (exclusive) row to draw when the view starts `scrollTop`
 * px below the list's first row (below zero while the list starts lower down)
 * and is `viewHeight` px high. Both ends stay within the list, so a list that
 * shrank while scrolled far down draws nothing rather than a gap.
 */
export function windowRange(scrollTop: number, viewHeight: number, rows: number, rowHeight: number, overscan: number): [number, number] {
  const first = Math.min(rows, Math.max(0, Math.floor(scrollTop / rowHeight) - overscan));
  const last = Math.min(rows, Math.ceil((scrollTop + Math.max(viewHeight, rowHeight)) / rowHeight) + overscan);
  return [first, Math.max(first, last)];
}
