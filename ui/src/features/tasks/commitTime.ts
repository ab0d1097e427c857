// How long the task center takes to render and commit one snapshot: from the
// start of its render to its layout effect, which runs once the commit is in
// the page. Figures go beside the data-to-paint ones (page global `__qvPerf`)
// for reading, never asserted.

import { useLayoutEffect, useRef } from 'react';

/** Samples kept per label; older ones are dropped. */
const KEEP = 200;

function now(): number {
  return globalThis.performance?.now() ?? Date.now();
}

/** Records under `label` the render-to-commit time of each new `data`. */
export function useCommitTime(label: string, data: unknown): void {
  const start = useRef(0);
  const last = useRef<unknown>(undefined);
  if (data !== last.current) start.current = now();
  useLayoutEffect(() => {
    if (data === last.current) return;
    last.current = data;
    const g = globalThis as { __qvPerf?: Record<string, number[]> };
    g.__qvPerf ??= {};
    const list = (g.__qvPerf[label] ??= []);
    list.push(now() - start.current);
    if (list.length > KEEP) list.shift();
  }, [label, data]);
}
