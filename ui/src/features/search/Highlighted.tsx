import { Fragment, memo } from 'react';
import { highlightParts } from './searchLogic';

/** A snippet as text nodes with its matched stretches in <mark>. */
export const Highlighted = memo(function Highlighted({ text }: { text: string }) {
  return <>{highlightParts(text).map((p, n) => (p.marked ? <mark key={n}>{p.text}</mark> : <Fragment key={n}>{p.text}</Fragment>))}</>;
});
