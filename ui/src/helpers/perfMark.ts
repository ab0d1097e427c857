// Data-to-paint figures: from the arrival of a reply (or pushed snapshot) to
// the first paint after the render that shows it has committed. Animation
// frame callbacks run just before the browser paints; a task queued from one
// runs once that paint is done, so the figure ends there rather than a whole
// frame later. Commit figures: from the arrival to the moment the render that
// shows it is in the page, before any paint. Figures are collected for reading
// (page global `__qvPerf`, and the browser's performance timeline), never
// asserted.

import { useEffect, useLayoutEffect } from 'react';

const arrivals = new WeakMap<object, number>();
/** Samples kept per label; older ones are dropped. */
const KEEP = 200;

type Frame = (cb: () => void) => void;
const nextFrame: Frame = (cb) => {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => cb());
  else setTimeout(cb, 16);
};
/** The next task: queued from a frame callback, it runs after that frame's paint. */
const nextTask: Frame = (cb) => {
  if (typeof MessageChannel !== 'function') {
    setTimeout(cb, 0);
    return;
  }
  const ch = new MessageChannel();
  ch.port1.onmessage = () => {
    ch.port1.close();
    cb();
  };
  ch.port2.postMessage(null);
};

function now(): number {
  return globalThis.performance?.now() ?? Date.now();
}

function samples(): Record<string, number[]> {
  const g = globalThis as { __qvPerf?: Record<string, number[]> };
  g.__qvPerf ??= {};
  return g.__qvPerf;
}

/** Notes when a reply's data arrived; the data object is its key. */
export function markArrival(data: object | null | undefined, at: number = now()): void {
  if (data && typeof data === 'object') arrivals.set(data, at);
}

/**
 * Records, under `label`, the time from the data's arrival to the end of the
 * next paint. A caller's own `frame` stands for both steps (the frame, then
 * the task after its paint).
 */
export function perfMark(label: string, data: object | null | undefined, frame: Frame = nextFrame, clock: () => number = now,
  afterPaint: Frame = frame === nextFrame ? nextTask : frame): void {
  const t0 = data ? arrivals.get(data) : undefined;
  if (t0 === undefined) return;
  frame(() => afterPaint(() => record(label, t0, clock() - t0)));
}

function record(label: string, t0: number, ms: number): void {
  const list = (samples()[label] ??= []);
  list.push(ms);
  if (list.length > KEEP) list.shift();
  try {
    globalThis.performance?.measure?.(`qv:${label}`, { start: t0, end: t0 + ms });
  } catch {
    // a timeline without measures only loses the entry
  }
}

/** Records, under `label`, the time from the data's arrival to now, when the render showing it has committed. */
export function commitMark(label: string, data: object | null | undefined, clock: () => number = now): void {
  const t0 = data ? arrivals.get(data) : undefined;
  if (t0 !== undefined) record(label, t0, clock() - t0);
}

/** Measures data-to-paint each time a component commits a new `data` object. */
export function usePerfMark(label: string, data: object | null | undefined): void {
  useEffect(() => perfMark(label, data), [label, data]);
}

/**
 * Measures arrival-to-commit each time a component commits a new `data`
 * object: layout effects run once the commit is in the page, the component's
 * own after those of everything it draws.
 */
export function useCommitMark(label: string, data: object | null | undefined): void {
  useLayoutEffect(() => commitMark(label, data), [label, data]);
}

/** Count, median, 95th percentile and largest of a label's samples, in ms. */
export function perfSummary(label: string): { count: number; median: number; p95: number; max: number } | null {
  const list = [...(samples()[label] ?? [])].sort((a, b) => a - b);
  if (list.length === 0) return null;
  const at = (q: number) => list[Math.min(list.length - 1, Math.floor(q * list.length))];
  return { count: list.length, median: at(0.5), p95: at(0.95), max: list[list.length - 1] };
}
