// The build label and the logo drawings. The label is written in Chinese form
// ("V1.9", "V1.9 测试版 3", "V1.9 候选版 2", "V1.9 正式版") and given to the
// page build (see vite.config.ts); English shows "Beta" and "RC" for test and
// candidate builds and drops the release word.

import logoFull from '../assets/logo.svg';
import logoSmall from '../assets/logo-small.svg';

declare const __QV_BUILD_LABEL__: string;

/** The build label of this page build. */
export const BUILD: string = typeof __QV_BUILD_LABEL__ === 'string' ? __QV_BUILD_LABEL__ : 'V1.9';

/** The logo drawings as inline images: `small` for 24 pixels and below, `full` above. */
export const LOGO = { small: logoSmall, full: logoFull } as const;

/** The build label for `lang`. */
export function versionLabel(lang: string, label: string = BUILD): string {
  if (!lang.startsWith('en')) return label;
  return label
    .replace(/ 测试版 (\d+)$/, ' Beta $1')
    .replace(/ 候选版 (\d+)$/, ' RC $1')
    .replace(/ 正式版$/, '');
}
