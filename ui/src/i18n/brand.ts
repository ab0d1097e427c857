// The product's names in the two interface languages. The catalogue texts
// refer to the name as "$t(brand)"; the program embeds this file and reads the
// English name from the `en: '...'` entry, so the two always agree. Keep that
// entry on one line, in single quotes.
export const BRAND = {
  zh: '览匣',
  en: 'Morvanta AI File Manager',
} as const;
