// Where a long file name or path may wrap. A name is one long "word" to the
// browser, so without help it either runs out of its box or, allowed to break
// anywhere, breaks inside a word ("eptex_resu / me.pdf", "笔 / 记"). A name
// wraps instead after a separator (a path's "/" and "\" among them), before an
// opening bracket, where a lower-case word meets a capital, and between Latin
// letters and digits; only a part longer than the line itself still breaks
// inside. Digits next to Chinese (or Japanese, Korean) characters stay joined:
// "2026年度资料汇总" is one part that moves to the next line whole rather than
// leaving "2026" behind at the end of the line.
// The `wname` class (components.css) keeps the browser from adding breaks of
// its own between Chinese characters.
import { Fragment } from 'react';
import { WRAP_MARK } from '../i18n/markup';

const BREAKS = /(?<=[/\\_\-.+~,;:@#&=!)\]}、，。·])|(?=[([{（【])|(?<=\p{Ll})(?=\p{Lu})|(?<=\p{L})(?<![\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Hangul}])(?=\p{Nd})|(?<=\p{Nd})(?=\p{L})(?![\p{sc=Han}\p{sc=Hiragana}\p{sc=Katakana}\p{sc=Hangul}])/u;

/** The pieces of `name` between which a line may wrap; joined they give the name back. */
export function nameParts(name: string): string[] {
  return name.split(BREAKS).filter((p) => p !== '');
}

/**
 * `name` with a wrap mark wherever it may wrap, for a name inserted into a
 * marked-up sentence of the catalogue (`tm`), which shows each mark as a
 * break chance and nothing else.
 */
export function breakableName(name: string): string {
  return nameParts(name).join(WRAP_MARK);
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
