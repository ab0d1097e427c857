import { describe, expect, it, vi } from 'vitest';
import { installUpdate, offerMb, offerNotes, takeOffer, type CardState, type Offer } from '../../src/features/update/client';

const offer: Offer = { version: '2.0.1', size: 72_400_000, notes: { 'zh-CN': '修复' } };

describe('update offer', () => {
  it.each([[500_000, 1], [72_400_000, 72], [0, 1], [1_600_000, 2]])('%i bytes show %i MB', (size, mb) => {
    expect(offerMb({ ...offer, size })).toBe(mb);
  });

  it.each([
    ['en', { 'zh-CN': '修复' }, '修复'],
    ['en', { 'zh-CN': '修复', en: 'Fixes' }, 'Fixes'],
    ['zh-CN', { 'zh-CN': '修复', en: 'Fixes' }, '修复'],
    ['zh-CN', { en: 'Fixes' }, ''],
    ['en', undefined, ''],
  ])('notes in %s from %j', (lang, notes, want) => {
    expect(offerNotes({ ...offer, notes }, lang)).toBe(want);
  });

  const next: Offer = { ...offer, version: '2.0.2' };
  it.each<[CardState['name'], CardState['name']]>([
    ['idle', 'offer'], ['offer', 'offer'], ['fail', 'offer'], ['down', 'down'], ['ready', 'ready'],
  ])('an offer event while %s gives %s', (from, to) => {
    const s = (from === 'idle' ? { name: 'idle' } : from === 'fail' ? { name: 'fail', offer, error: 'x' } : { name: from, offer }) as CardState;
    const r = takeOffer(s, next);
    expect(r.name).toBe(to);
    if (to === 'offer') expect((r as { offer: Offer }).offer.version).toBe('2.0.2');
  });

  it('closes the window only after the installer started', async () => {
    let closed = 0;
    const ok = await installUpdate('2.0.1', async () => null, async () => void closed++);
    expect([ok, closed]).toEqual([undefined, 1]);
    const failed = await installUpdate('2.0.1', async () => {
      throw { code: 'io', msg: '安装程序没能启动' };
    }, async () => void closed++);
    expect([failed, closed]).toEqual(['安装程序没能启动', 1]);
  });
});

describe('automatic check', () => {
  it('checks once per page life, only when the timer fires, and drops a late offer', async () => {
    const { resetAutoCheck, scheduleAutoCheck } = await import('../../src/features/update/client');
    vi.useFakeTimers();
    try {
      resetAutoCheck();
      let checks = 0;
      const offers: string[] = [];
      const check = async () => {
        checks += 1;
        return { available: offer };
      };
      // Disabled before the delay (first run still on): no check, and the next enabling schedules again.
      const cancel = scheduleAutoCheck((o) => offers.push(o.version), 8000, check);
      vi.advanceTimersByTime(7999);
      cancel();
      vi.advanceTimersByTime(10_000);
      expect(checks).toBe(0);

      scheduleAutoCheck((o) => offers.push(o.version), 8000, check);
      await vi.advanceTimersByTimeAsync(8000);
      expect([checks, offers]).toEqual([1, ['2.0.1']]);

      // Later enablings of the same page life check no more.
      scheduleAutoCheck((o) => offers.push(o.version), 8000, check);
      await vi.advanceTimersByTimeAsync(20_000);
      expect(checks).toBe(1);

      // A card removed while its check is under way shows nothing.
      resetAutoCheck();
      let release: (v: { available: Offer }) => void = () => {};
      const slow = () => new Promise<{ available: Offer }>((r) => (release = r));
      const stop = scheduleAutoCheck((o) => offers.push(o.version), 8000, slow);
      await vi.advanceTimersByTimeAsync(8000);
      stop();
      release({ available: offer });
      await Promise.resolve();
      expect(offers).toEqual(['2.0.1']);
    } finally {
      vi.useRealTimers();
    }
  });
});
