import { highlightParts } from './searchLogic';

/** A snippet with its matched stretches in <mark>; everything else as plain text. */
export function Highlighted({ text }: { text: string }) {
  return <>{highlightParts(text).map((p, n) => (p.marked ? <mark key={n}>{p.text}</mark> : <span key={n}>{p.text}</span>))}</>;
}
