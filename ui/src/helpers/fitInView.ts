// A side column that stays in view beside a long list (position: sticky) and
// scrolls inside itself. Its height is what the window leaves below its top,
// wherever the page is scrolled: before it reaches its sticky place it starts
// lower down, and a fixed cap made for the sticky place would carry its end
// below the window's edge or under the new layout's floating task dock.

import { useLayoutEffect, type RefObject } from 'react';

/** Below this the column would show too little to read; the page's own scrolling takes over. */
const MIN_HEIGHT_PX = 160;

/** The nearest ancestor that scrolls vertically, or null for the document. */
function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === 'auto' || y === 'scroll') return p;
  }
  return null;
}

/**
 * The height that keeps the element's end in view: from its top, or from its
 * sticky place once scrolled above it, down to the window's (or the scrolling
 * area's) bottom less the room the scrolling area keeps clear at its end (the
 * new layout keeps the dock's corner clear that way) and at least the sticky gap.
 */
export function fitHeight(top: number, stickyTop: number, areaTop: number, areaBottom: number, windowHeight: number,
  keptClear: number): number {
  const from = Math.max(top, areaTop + stickyTop);
  const to = Math.min(areaBottom, windowHeight) - Math.max(keptClear, stickyTop);
  return Math.max(MIN_HEIGHT_PX, Math.floor(to - from));
}

/**
 * Keeps `ref`'s element no taller than `fitHeight` allows, again on every
 * scroll of its scrolling area, window resize and change of size of the
 * element's row (a card appearing above moves it without a scroll). The
 * element is looked up again whenever `shown` changes (it may mount with it).
 */
export function useFitInView(ref: RefObject<HTMLElement | null>, shown: unknown) {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    const area = scrollParent(el);
    let frame = 0;
    const fit = () => {
      frame = 0;
      const box = area?.getBoundingClientRect();
      const stickyTop = parseFloat(getComputedStyle(el).top) || 0;
      const keptClear = area ? parseFloat(getComputedStyle(area).paddingBottom) || 0 : 0;
      const h = fitHeight(el.getBoundingClientRect().top, stickyTop, box?.top ?? 0, box?.bottom ?? window.innerHeight,
        window.innerHeight, keptClear);
      el.style.maxHeight = `${h}px`;
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(fit);
    };
    fit();
    const target: HTMLElement | Window = area ?? window;
    target.addEventListener('scroll', later, { passive: true });
    window.addEventListener('resize', later);
    const seen = new ResizeObserver(later);
    if (el.parentElement) seen.observe(el.parentElement);
    if (area?.firstElementChild) seen.observe(area.firstElementChild);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      target.removeEventListener('scroll', later);
      window.removeEventListener('resize', later);
      seen.disconnect();
      el.style.maxHeight = '';
    };
  }, [ref, shown]);
}
