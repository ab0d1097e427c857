// The user's interface language choice: sent to the core, which keeps it and
// answers the language it now uses; the page switches to that language.

import { callCommand } from '../bridge/command';
import { applyLanguage } from './catalogue';

export type LanguagePreference = 'auto' | 'zh-CN' | 'en';

/** Stores the choice and applies the language the core answers; rejects with the core's error. */
export async function setLanguagePreference(pref: LanguagePreference,
  call: (cmd: string, args: Record<string, unknown>) => Promise<unknown> = callCommand): Promise<{ lang: string; langPref: string }> {
  const reply = (await call('settings.set_lang', { lang: pref })) as { lang?: unknown; langPref?: unknown } | null;
  const lang = typeof reply?.lang === 'string' ? reply.lang : '';
  const langPref = typeof reply?.langPref === 'string' ? reply.langPref : pref;
  applyLanguage(lang);
  return { lang, langPref };
}
