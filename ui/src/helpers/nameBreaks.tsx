// Where a long file name or path may wrap. A name is one long "word" to the
// browser, so without help it either runs out of its box or, allowed to break
// anywhere, breaks inside a word ("eptex_resu / me.pdf", "笔 / 记"). A name
// wraps instead after a separator (a path's "/" and "\" among them), before an
// opening bracket, where a lower-case word meets a capital, and between letters
// and digits; only a part longer than the line itself still breaks inside.
// The `wname` class (components.css) keeps the browser from adding breaks of
// its own between Chinese characters.
import { Fragment } from 'react';

const BREAKS = /(?<=[/\\_\-.+~,;:@#&=!)\]}、，。·])|(?=[([{（【])|(?<=\p{Ll})(?=\p{Lu})|(?<=\p{L})(?=\p{Nd})|(?<=\p{Nd})(?=\p{L})/u;

/** The pieces of `name` between which a line may wrap; joined they give the name back. */
export function nameParts(name: string): string[] {
  return name.split(BREAKS).filter((p) => p !== '');
}

/** A file name or path that wraps between its words and at its separators. */
export function WrappingName({ name }: { name: string }) {
  return (
    <span className="wname">
      {nameParts(name).map((part, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          {part}
        </Fragment>
      ))}
    </span>
  );
}
