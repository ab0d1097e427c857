// The one size text of the page: kilobytes as a plain integer, megabytes to one
// decimal in the number style of the interface language.

import { formatNumber } from '../i18n/format';

const KB_PER_MB = 1024;

/**
 * The size of `kb` kilobytes as {value, unit}. Files switch to MB above 1,024 KB;
 * duplicates and attachments pass `fromExactMb` and switch at 1,024 KB itself.
 */
export function sizeParts(kb: number, fromExactMb = false, lang?: string): { value: string; unit: 'KB' | 'MB' } {
  const k = Number.isFinite(kb) && kb > 0 ? kb : 0;
  const mb = fromExactMb ? k >= KB_PER_MB : k > KB_PER_MB;
  if (!mb) return { value: String(Math.round(k)), unit: 'KB' };
  return { value: formatNumber(Math.round((k / KB_PER_MB) * 10) / 10, lang), unit: 'MB' };
}

/** "1024 KB", "1.5 MB". */
export function sizeText(kb: number, fromExactMb = false, lang?: string): string {
  const p = sizeParts(kb, fromExactMb, lang);
  return `${p.value} ${p.unit}`;
}
