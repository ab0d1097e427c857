import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BrokenStorage, installStorages } from './memoryStorage';
import { createAppStore, firstScreen, storedMode, TOAST_MS } from '../../src/store/appStore';

beforeEach(() => {
  installStorages();
});

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keeps at most three and removes each one 4,200 ms after it was shown', () => {
    const store = createAppStore({ page: 'home' }, 'simple');
    const texts = () => store.getState().toasts.map((t) => t.text);
    store.getState().toast('ok', 'a');
    vi.advanceTimersByTime(1000);
    store.getState().toast('warn', 'b');
    store.getState().toast('info', 'c');
    store.getState().toast('ok', 'd');
    expect(texts()).toEqual(['b', 'c', 'd']);
    vi.advanceTimersByTime(TOAST_MS - 1000 - 1);
    expect(texts()).toEqual(['b', 'c', 'd']); // a's timer fired, a was already gone
    vi.advanceTimersByTime(1000 + 1);
    expect(texts()).toEqual([]);
    expect(new Set(store.getState().toasts.map((t) => t.id)).size).toBe(0);
  });
});

describe('navigation and the note dialog', () => {
  it('go replaces the context; a one-shot flag is consumed once', () => {
    const store = createAppStore({ page: 'home' }, 'simple');
    const s = () => store.getState();
    s().go('index', { from: 'x', openAddFolder: true, sec: 'keep' });
    expect(s().consumeNavFlag('openAddFolder')).toBe(true);
    expect(s().ctx).toEqual({ from: 'x', openAddFolder: undefined, sec: 'keep' });
    expect(s().consumeNavFlag('openAddFolder')).toBe(false);
    expect(s().consumeNavFlag('missing')).toBe(false);
    s().go('files');
    expect(s().page).toBe('files');
    expect(s().ctx).toBeUndefined();
  });

  it('a late close from an older note dialog does not close a newer one', () => {
    const store = createAppStore({ page: 'home' }, 'simple');
    const s = () => store.getState();
    s().openNote('n1');
    const old = s().note!.session;
    s().openNote();
    const fresh = s().note!;
    expect(fresh.id).toBeUndefined();
    expect(fresh.session).toBeGreaterThan(old);
    s().closeNote(old);
    expect(s().note).toEqual(fresh);
    s().closeNote(fresh.session);
    expect(s().note).toBeUndefined();
    s().openNote('n2');
    s().closeNote();
    expect(s().note).toBeUndefined();
  });

  it('setMode stores the mode, and only "advanced" reads back as advanced', () => {
    const { local } = installStorages();
    const store = createAppStore({ page: 'home' }, 'simple');
    store.getState().setMode('advanced');
    expect(local.getItem('qv.mode')).toBe('advanced');
    expect(storedMode()).toBe('advanced');
    local.setItem('qv.mode', 'ADVANCED');
    expect(storedMode()).toBe('simple');
  });
});

describe('first screen', () => {
  it('opens the mode section once after the AI switch reload', () => {
    const { session } = installStorages();
    session.setItem('qv.return', 'settings');
    expect(firstScreen()).toEqual({ page: 'settings', ctx: { from: '开关 AI 后刷新', detail: '界面模式', sec: 'mode' } });
    expect(session.getItem('qv.return')).toBeNull();
    expect(firstScreen()).toEqual({ page: 'home' });
  });

  it.each([['files'], ['']])('any other return mark (%s) opens home', (mark) => {
    const { session } = installStorages();
    session.setItem('qv.return', mark);
    expect(firstScreen()).toEqual({ page: 'home' });
  });

  it('storage that throws gives home and simple mode', () => {
    installStorages(new BrokenStorage(), new BrokenStorage());
    expect(firstScreen()).toEqual({ page: 'home' });
    expect(storedMode()).toBe('simple');
    const store = createAppStore();
    store.getState().setMode('advanced');
    expect(store.getState().mode).toBe('advanced');
  });
});
