// The product's names in the two interface languages. The catalogue texts
// refer to the name as "$t(brand)". The program embeds this file and takes the
// English name from the first English entry below, so the two always agree:
// keep it the first of its kind in this file, on one line, in single quotes.
export const BRAND = {
  zh: '览匣',
  en: 'Morvanta AI File Manager',
} as const;
