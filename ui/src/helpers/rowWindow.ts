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

/**
 * The rows to draw once the view has moved, given the rows `drawn` now: they
 * stay while they still reach `keep` rows beyond the view at either end, so
 * that a scroll draws again only every `overscan - keep` rows instead of at
 * every row it passes; otherwise the window `windowRange` gives for the view.
 */
export function nextWindow(drawn: readonly [number, number], scrollTop: number, viewHeight: number, rows: number,
  rowHeight: number, overscan: number, keep: number): [number, number] {
  const [needFirst, needLast] = windowRange(scrollTop, viewHeight, rows, rowHeight, keep);
  if (drawn[0] <= needFirst && drawn[1] >= needLast && drawn[1] <= rows && drawn[0] < drawn[1]) return [drawn[0], drawn[1]];
  return windowRange(scrollTop, viewHeight, rows, rowHeight, overscan);
}
