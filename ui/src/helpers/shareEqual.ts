// Keeping the objects a view already shows when a new reply (or pushed state)
// reads the same: a selector or a memoised row compares by identity, so an
// equal reply then draws nothing.

const hasId = (v: unknown): v is { id: string } =>
  v !== null && typeof v === 'object' && typeof (v as { id?: unknown }).id === 'string';

/**
 * `next` with every part that reads the same as in `prev` replaced by prev's own
 * object; `prev` itself when the whole reads the same. Entries of a list that
 * carry a string `id` are matched by id (a new mail on top moves the others
 * down), other entries by position. `next` is a reply of the page's own,
 * freshly read, and is changed in place.
 */
export function shareEqual<T>(prev: unknown, next: T): T {
  if (Object.is(prev, next)) return prev as T;
  if (prev === null || next === null || typeof prev !== 'object' || typeof next !== 'object') return next;
  if (Array.isArray(next)) {
    if (!Array.isArray(prev)) return next;
    const byId = prev.some(hasId) ? new Map(prev.filter(hasId).map((p) => [p.id, p] as const)) : null;
    let same = prev.length === next.length;
    for (let k = 0; k < next.length; k += 1) {
      const n: unknown = next[k];
      next[k] = shareEqual(byId && hasId(n) ? byId.get(n.id) : prev[k], n);
      if (next[k] !== prev[k]) same = false;
    }
    return same ? (prev as T) : next;
  }
  if (Array.isArray(prev)) return next;
  const p = prev as Record<string, unknown>;
  const n = next as Record<string, unknown>;
  const keys = Object.keys(n);
  let same = keys.length === Object.keys(p).length;
  for (const key of keys) {
    n[key] = shareEqual(p[key], n[key]);
    if (n[key] !== p[key] || !(key in p)) same = false;
  }
  return same ? (prev as T) : next;
}
