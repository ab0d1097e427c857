import { Fragment, memo, type ReactNode } from 'react';
import { nameParts } from '../../helpers/nameBreaks';
import { highlightParts } from './searchLogic';

/**
 * A snippet as text nodes with its matched stretches in <mark>. A snippet that
 * is a file name (`name`) may wrap only where the name itself may, marked
 * stretch or not, and never inside a word.
 */
export const Highlighted = memo(function Highlighted({ text, name = false }: { text: string; name?: boolean }) {
  const parts = highlightParts(text);
  if (!name) return <>{parts.map((p, n) => (p.marked ? <mark key={n}>{p.text}</mark> : <Fragment key={n}>{p.text}</Fragment>))}</>;
  // Where the whole name may wrap, as offsets into its text.
  const breaks = new Set<number>();
  let at = 0;
  for (const piece of nameParts(parts.map((p) => p.text).join(''))) {
    if (at > 0) breaks.add(at);
    at += piece.length;
  }
  let start = 0;
  return (
    <span className="wname">
      {parts.map((p, n) => {
        const out: ReactNode[] = [];
        let from = 0;
        for (let i = 0; i < p.text.length; i += 1) {
          if (!breaks.has(start + i)) continue;
          if (i > from) out.push(p.text.slice(from, i));
          out.push(<wbr key={`b${i}`} />);
          from = i;
        }
        out.push(p.text.slice(from));
        start += p.text.length;
        return p.marked ? <mark key={n}>{out}</mark> : <Fragment key={n}>{out}</Fragment>;
      })}
    </span>
  );
});
