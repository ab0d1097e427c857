// The text catalogue: two dictionaries ("zh-CN", the fallback, and "en") driven by
// i18next, started synchronously when the script loads, before the first screen.
// Values are inserted without HTML escaping: screens render texts as text nodes
// (markup spans go through ./markup), so nothing a value holds becomes markup.
// Single-threaded; the instance lives for the page's life.

import i18next, { type i18n as I18n } from 'i18next';
import { BRAND, en, zhCN } from './sources';

export type Lang = 'zh-CN' | 'en';
export const LANGS: readonly Lang[] = ['zh-CN', 'en'];

function readStoredLang(): string | null {
  try {
    return globalThis.localStorage?.getItem('qv.lang') ?? null;
  } catch {
    return null;
  }
}

/** The language at load: the stored one when valid, else the navigator's. */
export function initialLanguage(
  stored: string | null = readStoredLang(),
  navigatorLang: string | undefined = globalThis.navigator?.language,
): Lang {
  if (stored === 'zh-CN' || stored === 'en') return stored;
  const nav = (navigatorLang ?? '').trim().toLowerCase();
  return nav.startsWith('zh') ? 'zh-CN' : 'en';
}

function setDocumentLang(lang: string): void {
  const doc = globalThis.document;
  // Only a real change: the stylesheet keys rules on the attribute, so even a
  // write of the same value has the browser look at every element's style again.
  if (doc?.documentElement && doc.documentElement.lang !== lang) doc.documentElement.lang = lang;
}

/** Builds a started catalogue in `lang`; the page keeps exactly one (`catalogue`). */
export function createCatalogue(lang: Lang): I18n {
  const inst = i18next.createInstance();
  void inst.init({
    resources: {
      'zh-CN': { translation: zhCN },
      en: { translation: en },
    },
    lng: lang,
    fallbackLng: 'zh-CN',
    supportedLngs: LANGS as string[],
    load: 'currentOnly',
    nsSeparator: false,
    interpolation: { escapeValue: false },
    initAsync: false,
    returnNull: false,
  });
  inst.addResource('zh-CN', 'translation', 'brand', BRAND.zh);
  inst.addResource('en', 'translation', 'brand', BRAND.en);
  return inst;
}

export const catalogue: I18n = createCatalogue(initialLanguage());
setDocumentLang(catalogue.language);
catalogue.on('languageChanged', (lng: string) => setDocumentLang(lng));

/** The current interface language. */
export function currentLanguage(): string {
  return catalogue.language;
}

/** True when the interface shows English texts. */
export function isEnglish(lang: string = catalogue.language): boolean {
  return lang.startsWith('en');
}

/** Switches the page to `lang` and remembers it for the next load. */
export function applyLanguage(lang: string): void {
  if (lang !== 'zh-CN' && lang !== 'en') return;
  if (lang !== catalogue.language) void catalogue.changeLanguage(lang);
  try {
    // every pushed state names the language: stored once, not at each push
    if (readStoredLang() !== lang) globalThis.localStorage?.setItem('qv.lang', lang);
  } catch {
    // storage that cannot be written is ignored
  }
  setDocumentLang(lang);
}
