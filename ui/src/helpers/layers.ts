// Dialogs and other layers over the page, as a stack: Esc closes the top one,
// Tab and Shift+Tab stay inside the top dialog, and when a layer closes the
// focus goes back to what was focused when it opened (the control that opened
// it). A layer without an element (a preview pane) only answers Esc.

import { useEffect, useRef, type RefObject } from 'react';

interface Layer {
  close: () => void;
  box: RefObject<HTMLElement | null> | null;
  opener: Element | null;
}

const stack: Layer[] = [];

/** The attribute of the region that takes the focus when a closing layer leaves it nowhere (each layout's content). */
export const FOCUS_HOME = 'data-focus-home';

/**
 * Gives `el`, which is no control, the focus for once: it is focusable only
 * until the focus leaves it, so a click inside it later does not take the
 * focus there and Tab still goes on from where the person clicked.
 */
export function focusOnce(el: HTMLElement): void {
  if (!el.hasAttribute('tabindex')) {
    el.setAttribute('tabindex', '-1');
    el.addEventListener('blur', () => el.removeAttribute('tabindex'), { once: true });
  }
  el.focus({ preventScroll: true });
}
let listening = false;
const watchers = new Set<() => void>();

/** The element of the topmost open dialog, or null when no dialog is open. */
export function topDialog(): HTMLElement | null {
  for (let i = stack.length - 1; i >= 0; i -= 1) {
    const el = stack[i].box?.current;
    if (el) return el;
  }
  return null;
}

/** Calls `watcher` whenever a layer opens or closes; returns the call that stops it. */
export function watchLayers(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

function changed(): void {
  for (const w of [...watchers]) w();
}

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), '
  + '[tabindex]:not([tabindex="-1"]), summary';

/**
 * Where Tab goes inside a trap of `count` focusable elements when the focus is
 * on the element at `at` (-1: outside them): from the last forward to the
 * first, from the first backward to the last, from outside to the first (or,
 * backward, the last); otherwise null, the browser's own step.
 */
export function trapStep(count: number, at: number, back: boolean): number | null {
  if (count === 0) return null;
  if (at < 0) return back ? count - 1 : 0;
  if (!back && at === count - 1) return 0;
  if (back && at === 0) return count - 1;
  return null;
}

function visible(e: HTMLElement): boolean {
  return e.offsetWidth > 0 || e.offsetHeight > 0 || e.getClientRects().length > 0;
}

function onKey(e: KeyboardEvent): void {
  const top = stack[stack.length - 1];
  // Esc while an input method composes a word cancels the composition only.
  if (!top || e.defaultPrevented || e.isComposing) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    top.close();
    return;
  }
  const box = top.box?.current;
  if (e.key !== 'Tab' || !box) return;
  const items = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(visible);
  const at = items.indexOf(document.activeElement as HTMLElement);
  const inside = box.contains(document.activeElement);
  const next = items.length === 0 ? null : trapStep(items.length, inside ? at : -1, e.shiftKey);
  if (items.length === 0) {
    e.preventDefault();
    box.focus();
  } else if (next !== null || !inside) {
    e.preventDefault();
    items[next ?? 0].focus();
  }
}

/**
 * Makes the calling component's dialog (or pane) a layer while `active`:
 * `close` runs on Esc; `box`, when given, is the dialog element that keeps
 * the focus (it takes the focus on opening unless something inside has it).
 * Returns the element ref to put on the dialog.
 */
export function useLayer(close: () => void, box?: RefObject<HTMLElement | null> | null, active = true): RefObject<HTMLDivElement | null> {
  const own = useRef<HTMLDivElement | null>(null);
  const closeRef = useRef(close);
  closeRef.current = close;
  // The opener is read while the layer is first drawn: by the time effects
  // run, a field inside may already have taken the focus.
  const opener = useRef<Element | null>(null);
  const was = useRef(false);
  if (active && !was.current && typeof document !== 'undefined') opener.current = document.activeElement;
  was.current = active;
  const target = box === undefined ? own : box;
  useEffect(() => {
    if (!active || typeof document === 'undefined') return undefined;
    if (!listening) {
      document.addEventListener('keydown', onKey, true);
      listening = true;
    }
    const layer: Layer = { close: () => closeRef.current(), box: target, opener: opener.current };
    stack.push(layer);
    changed();
    const el = target?.current;
    if (el && !el.contains(document.activeElement)) {
      if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1');
      el.focus({ preventScroll: true });
    }
    return () => {
      const i = stack.indexOf(layer);
      if (i >= 0) stack.splice(i, 1);
      changed();
      // Back to the opener, unless the focus has already gone somewhere that still stands.
      const now = document.activeElement;
      const lost = !now || now === document.body || !now.isConnected || (el !== null && el !== undefined && el.contains(now));
      if (!lost) return;
      if (layer.opener instanceof HTMLElement && layer.opener !== document.body && layer.opener.isConnected) {
        layer.opener.focus({ preventScroll: true });
        return;
      }
      // Opened by an event, or its opener went with it (the screen changed):
      // the keyboard goes on from the screen's content, not from the page's start.
      const home = document.querySelector<HTMLElement>(`[${FOCUS_HOME}]`);
      if (home) focusOnce(home);
    };
  }, [active, target]);
  return own;
}
