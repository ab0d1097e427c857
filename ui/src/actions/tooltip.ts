// The tooltip of an action: its catalogue effect key first, then the English
// "act." text in English, else the table's Chinese effect.

import { catalogue, currentLanguage, isEnglish } from '../i18n/catalogue';
import { actionRow } from './actionTable';

export function actionTooltip(id: string, lang: string = currentLanguage()): string {
  const r = actionRow(id);
  if (r.effectKey) return catalogue.t(r.effectKey, { lng: lang }) as string;
  if (isEnglish(lang)) return catalogue.t(`act.${id}`, { lng: lang }) as string;
  return r.effect;
}
