import { describe, expect, it } from 'vitest';
import {
  formatDate,
  formatDateTime,
  formatDayWithTime,
  formatNumber,
  formatShortDateTime,
} from '../../src/i18n/format';

// Local time: the formats show the user's own clock.
const when = new Date(2026, 8, 5, 7, 4, 9); // 5 Sep 2026 07:04:09
const late = new Date(2025, 11, 31, 23, 59, 0).getTime();

describe('number and date texts', () => {
  it.each([
    [formatNumber, [1234567], 'en', '1,234,567'],
    [formatNumber, [1234567.5], 'zh-CN', '1,234,567.5'],
    [formatNumber, [0], 'en', '0'],
    [formatDate, [when], 'en', 'Sep 5, 2026'],
    [formatDate, [when], 'zh-CN', '2026-09-05'],
    [formatDate, [late], 'en', 'Dec 31, 2025'],
    [formatDateTime, [when], 'en', 'Sep 5, 2026, 07:04:09'],
    [formatDateTime, [when], 'zh-CN', '2026/9/5 07:04:09'],
    [formatShortDateTime, [when], 'en', 'Sep 5, 07:04'],
    [formatShortDateTime, [when], 'zh-CN', '09月05日 07:04'],
    [formatShortDateTime, [late], 'zh-CN', '12月31日 23:59'],
    [formatDayWithTime, [when, '9:30'], 'en', 'Sep 5, 9:30'],
    [formatDayWithTime, [when, '9:30'], 'zh-CN', '09-05 9:30'],
  ] as const)('%o %j in %s', (fn, args, lang, want) => {
    expect((fn as (...a: unknown[]) => string)(...args, lang)).toBe(want);
  });

  it('midnight is hour 00 on the 24-hour clock', () => {
    const midnight = new Date(2026, 0, 2, 0, 5, 0);
    expect(formatDateTime(midnight, 'zh-CN')).toBe('2026/1/2 00:05:00');
    expect(formatDateTime(midnight, 'en')).toBe('Jan 2, 2026, 00:05:00');
  });
});
