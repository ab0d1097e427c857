// The screens' access to the catalogue: re-renders on a language change.
import { useCallback } from 'react';
import { useTranslation } from 'react-i18next';
import type { ReactNode } from 'react';
import { translateMarkup } from './markup';

export type TextArgs = Record<string, unknown>;

export interface Texts {
  /** The plain text of `key` with `args` (a number `count` chooses the plural form). */
  t: (key: string, args?: TextArgs) => string;
  /** The text of `key` with its <b>, <g>, <r> and <br/> spans rendered as elements. */
  tm: (key: string, args?: TextArgs) => ReactNode;
  lang: string;
}

export function useTexts(): Texts {
  const { i18n } = useTranslation();
  const lang = i18n.language;
  const t = useCallback(
    (key: string, args: TextArgs = {}) => {
      const opts: Record<string, unknown> = { replace: args };
      if (typeof args.count === 'number') opts.count = args.count;
      return i18n.t(key, opts) as string;
    },
    // the language is listed so that consumers see a new function after a switch
    [i18n, lang],
  );
  const tm = useCallback((key: string, args: TextArgs = {}) => translateMarkup(i18n, key, args), [i18n, lang]);
  return { t, tm, lang };
}
