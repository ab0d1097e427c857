// The text shown for a failed command. In English mode a keyed error is shown
// from the catalogue through the page's key translator; otherwise the back end's
// own text. A keyless Chinese text is left for the notice display to recognise.

type KeyTranslator = (key: string, args: Record<string, unknown>) => string | null;

/** The text for an error value, a shell failure text, or anything else thrown. */
export function errorText(err: unknown): string {
  if (err !== null && typeof err === 'object' && 'msg' in err) {
    const e = err as { msg: unknown; key?: unknown; args?: unknown };
    const fallback = String(e.msg);
    const tr = (globalThis as { __qvErrTr?: KeyTranslator }).__qvErrTr;
    if (typeof e.key === 'string' && typeof tr === 'function') {
      const args =
        e.args !== null && typeof e.args === 'object' ? (e.args as Record<string, unknown>) : {};
      const text = tr(e.key, args);
      if (text !== null && text !== undefined) return text;
    }
    return fallback;
  }
  return String(err);
}
