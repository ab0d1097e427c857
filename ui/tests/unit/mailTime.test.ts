import { describe, expect, it } from 'vitest';
import { createCatalogue } from '../../src/i18n/catalogue';
import { mailTimeLabel } from '../../src/features/mail/mailTexts';

// Local clock throughout: the label is the user's own day. This file runs a
// second time under TZ=America/New_York so the clock-change night is covered.

function texts(lang: 'zh-CN' | 'en') {
  const c = createCatalogue(lang);
  return (k: string, a: Record<string, unknown> = {}) => c.t(k, { replace: a }) as string;
}
const zh = texts('zh-CN');
const en = texts('en');

describe('mailTimeLabel', () => {
  const now = new Date(2026, 5, 15, 10, 0, 0).getTime();
  it.each([
    ['today, hour not padded', new Date(2026, 5, 15, 9, 5), '今天 9:05', 'Today 9:05'],
    ['yesterday late', new Date(2026, 5, 14, 23, 59), '昨天 23:59', 'Yesterday 23:59'],
    ['just after midnight today', new Date(2026, 5, 15, 0, 0), '今天 0:00', 'Today 0:00'],
    ['two days back', new Date(2026, 5, 13, 8, 7), '06-13 8:07', 'Jun 13, 8:07'],
    ['a future day', new Date(2026, 5, 16, 8, 0), '06-16 8:00', 'Jun 16, 8:00'],
    ['across a year end', new Date(2025, 11, 31, 23, 0), '12-31 23:00', 'Dec 31, 23:00'],
  ])('%s', (_name, at, wantZh, wantEn) => {
    expect(mailTimeLabel(at.getTime(), zh, 'zh-CN', now)).toBe(wantZh);
    expect(mailTimeLabel(at.getTime(), en, 'en', now)).toBe(wantEn);
  });

  it('counts yesterday as yesterday from the first day of a new year', () => {
    const jan1 = new Date(2027, 0, 1, 8, 0).getTime();
    expect(mailTimeLabel(new Date(2026, 11, 31, 22, 10).getTime(), en, 'en', jan1)).toBe('Yesterday 22:10');
  });

  // The night the clocks spring forward is 23 hours long: the day before it is still yesterday.
  it.runIf(process.env.TZ === 'America/New_York')('across the spring-forward night', () => {
    const morning = new Date(2026, 2, 9, 0, 30).getTime();
    expect(new Date(2026, 2, 9).getTime() - new Date(2026, 2, 8).getTime()).toBe(23 * 3_600_000);
    expect(mailTimeLabel(new Date(2026, 2, 8, 23, 59).getTime(), en, 'en', morning)).toBe('Yesterday 23:59');
    expect(mailTimeLabel(new Date(2026, 2, 8, 1, 0).getTime(), zh, 'zh-CN', morning)).toBe('昨天 1:00');
    expect(mailTimeLabel(new Date(2026, 2, 7, 23, 0).getTime(), en, 'en', morning)).toBe('Mar 7, 23:00');
    // and the long autumn night
    const nov2 = new Date(2026, 10, 2, 0, 10).getTime();
    expect(mailTimeLabel(new Date(2026, 10, 1, 0, 5).getTime(), en, 'en', nov2)).toBe('Yesterday 0:05');
  });
});
