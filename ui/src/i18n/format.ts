// Number and date texts in the interface language ("English" means exactly "en").
// Hours and minutes are local time, two digits each, on a 24-hour clock.

import { currentLanguage } from './catalogue';

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

type When = number | Date;

function asDate(when: When): Date {
  return when instanceof Date ? when : new Date(when);
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

function hm(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The number with the digit grouping of the interface language. */
// A number format is costly to make and lists format a number per row: one of each, made on first use.
const numberFormats = new Map<string, Intl.NumberFormat>();

export function formatNumber(n: number, lang: string = currentLanguage()): string {
  const locale = lang === 'en' ? 'en-US' : 'zh-CN';
  let f = numberFormats.get(locale);
  if (!f) numberFormats.set(locale, (f = new Intl.NumberFormat(locale)));
  return f.format(n);
}

/** "Jan 5, 2026" in English, "2026-01-05" in Chinese. */
export function formatDate(when: When, lang: string = currentLanguage()): string {
  const d = asDate(when);
  if (lang === 'en') return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${d.getFullYear()}`;
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/** "Jan 5, 2026, 14:03:09" in English; the Chinese locale's date and 24-hour time. */
export function formatDateTime(when: When, lang: string = currentLanguage()): string {
  const d = asDate(when);
  if (lang === 'en') return `${formatDate(d, lang)}, ${hm(d)}:${two(d.getSeconds())}`;
  return d.toLocaleString('zh-CN', { hourCycle: 'h23' });
}

/** "Jan 5, 14:03" in English, "01月05日 14:03" in Chinese. */
export function formatShortDateTime(when: When, lang: string = currentLanguage()): string {
  const d = asDate(when);
  if (lang === 'en') return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${hm(d)}`;
  return `${two(d.getMonth() + 1)}月${two(d.getDate())}日 ${hm(d)}`;
}

/** The day followed by a given time text: "Jan 5, 9:30" / "01-05 9:30". */
export function formatDayWithTime(when: When, time: string, lang: string = currentLanguage()): string {
  const d = asDate(when);
  if (lang === 'en') return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${time}`;
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${time}`;
}
