import { beforeEach, describe, expect, it, vi } from 'vitest';
import { BrokenStorage, installStorages } from './memoryStorage';
import { reconcileAi, setAiEnabled } from '../../src/shell/aiSync';
import { currentLayout, switchLayout } from '../../src/shell/layout';
import { connectStores, onGlobalKey } from '../../src/shell/start';
import { createAppStore } from '../../src/store/appStore';
import { SnapshotStore } from '../../src/bridge/snapshotStore';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { modeToastKey } from '../../src/shell/ModeSwitch';
import { shortenPath } from '../../src/layouts/classic/shortenPath';
import { areaOfPage, currentArea } from '../../src/layouts/new/areas';

beforeEach(() => {
  installStorages();
});

describe('layout choice', () => {
  it.each([
    ['?ui=classic', null, 'classic', 'classic'],
    ['?ui=new', 'classic', 'new', 'new'],
    ['?ui=old', 'classic', 'classic', 'classic'],
    ['', 'old', 'new', 'old'],
    ['', null, 'new', null],
    ['?x=1&ui=classic', 'new', 'classic', 'classic'],
  ])('address %s with stored %s shows %s', (search, stored, want, storedAfter) => {
    const { local } = installStorages();
    if (stored) local.setItem('qv.ui.layout', stored);
    expect(currentLayout(search)).toBe(want);
    expect(local.getItem('qv.ui.layout')).toBe(storedAfter);
  });

  it('storage that throws gives the new layout', () => {
    installStorages(new BrokenStorage(), new BrokenStorage());
    expect(currentLayout('')).toBe('new');
    expect(currentLayout('?ui=classic')).toBe('classic');
  });
});

describe('layout switch', () => {
  it('stores the choice and reloads the path with its fragment but without the query', () => {
    const { local } = installStorages();
    local.setItem('qv.ui.layout', 'classic');
    const steps: string[] = [];
    const win = {
      location: { pathname: '/', search: '?ui=classic', hash: '#token=abc', reload: () => steps.push('reload') },
      history: { replaceState: (_d: unknown, _u: string, url: string) => steps.push(`address ${url}`) },
    };
    switchLayout('new', win);
    expect(steps).toEqual(['address /#token=abc', 'reload']);
    expect(local.getItem('qv.ui.layout')).toBe('new');
    expect(currentLayout('')).toBe('new');
  });
});

describe('AI-flag reconciliation', () => {
  type Case = {
    name: string;
    back: { on: boolean; stored: boolean };
    local: string | null;
    page: boolean;
    sent: unknown[];
    localAfter: string | null;
    reload: boolean;
  };
  const cases: Case[] = [
    { name: 'stored back-end "off" beats local "on"', back: { on: false, stored: true }, local: 'on', page: true, sent: [], localAfter: 'off', reload: true },
    { name: 'stored back-end choice equal to the page', back: { on: true, stored: true }, local: null, page: true, sent: [], localAfter: 'on', reload: false },
    { name: 'no stored choice, nothing local: the back end flag is kept and sent back', back: { on: true, stored: false }, local: null, page: true, sent: [{ on: true }], localAfter: 'on', reload: false },
    { name: 'no stored choice: the local choice wins', back: { on: true, stored: false }, local: 'off', page: false, sent: [{ on: false }], localAfter: 'off', reload: false },
    { name: 'no stored choice, local differs from the page flag', back: { on: false, stored: false }, local: 'on', page: false, sent: [{ on: true }], localAfter: 'on', reload: true },
    { name: 'an unknown local value counts as none', back: { on: false, stored: false }, local: 'maybe', page: true, sent: [{ on: false }], localAfter: 'maybe', reload: true },
  ];
  it.each(cases)('$name', async (c) => {
    const { local } = installStorages();
    if (c.local !== null) local.setItem('qv.feature.ai', c.local);
    const sent: unknown[] = [];
    const reload = vi.fn();
    await reconcileAi({
      call: async (cmd, args) => {
        if (cmd === 'ai.get') return c.back;
        sent.push(args);
        return { on: (args as { on: boolean }).on };
      },
      aiFeatures: c.page,
      reload,
    });
    expect(sent).toEqual(c.sent);
    expect(local.getItem('qv.feature.ai')).toBe(c.localAfter);
    expect(reload).toHaveBeenCalledTimes(c.reload ? 1 : 0);
  });

  it('reloads at most once per window, also when storage cannot keep the mark', async () => {
    const deps = (reload: () => void) => ({
      call: async () => ({ on: false, stored: true }),
      aiFeatures: true,
      reload,
    });
    const reload = vi.fn();
    await reconcileAi(deps(reload));
    await reconcileAi(deps(reload));
    expect(reload).toHaveBeenCalledTimes(1);
    installStorages(new BrokenStorage(), new BrokenStorage());
    const never = vi.fn();
    await reconcileAi(deps(never));
    expect(never).not.toHaveBeenCalled();
  });

  it('a failed command ends it silently', async () => {
    const { local } = installStorages();
    const reload = vi.fn();
    await reconcileAi({ call: async () => Promise.reject('no'), aiFeatures: true, reload });
    await reconcileAi({
      call: async (cmd) => (cmd === 'ai.get' ? { on: false, stored: false } : Promise.reject('no')),
      aiFeatures: true,
      reload,
    });
    expect(reload).not.toHaveBeenCalled();
    expect(local.getItem('qv.feature.ai')).toBeNull();
  });

  it('setAiEnabled stores the flag only on success', async () => {
    const { local } = installStorages();
    expect(await setAiEnabled(false, async () => null)).toBeNull();
    expect(local.getItem('qv.feature.ai')).toBe('off');
    const err = await setAiEnabled(true, async () => Promise.reject({ code: 'E_DB', msg: '写入失败' }));
    expect(err).toBe('写入失败');
    expect(local.getItem('qv.feature.ai')).toBe('off');
  });
});

describe('shell start', () => {
  function wired() {
    const handlers = new Map<string, (p: unknown) => void>();
    const snaps = new SnapshotStore({
      call: () => new Promise(() => {}),
      listen: (e, h) => (handlers.set(e, h), () => {}),
    });
    const app = createAppStore({ page: 'home' }, 'simple');
    connectStores(app, snaps);
    return { app, push: (e: string, p: unknown) => handlers.get(e)!(p) };
  }

  it('applies the snapshot language and sends the page home when first run returns', () => {
    const { app, push } = wired();
    app.getState().go('files', { fileId: 'f1' });
    push('qv://state', { lang: 'en', firstRun: false });
    expect(catalogue.language).toBe('en');
    expect(app.getState().page).toBe('files');
    push('qv://state', { lang: 'en', firstRun: true });
    expect(app.getState().page).toBe('home');
    expect(app.getState().ctx).toBeUndefined();
    applyLanguage('zh-CN');
  });

  it('turns notices into toasts in the interface language', () => {
    vi.useFakeTimers();
    const { app, push } = wired();
    push('qv://state', { lang: 'en', firstRun: false });
    push('qv://notice', { kind: 'warn', text: '未知命令：a', key: 'err.core.unknownCommand', args: { other: 'a' } });
    push('qv://notice', { kind: 'info', text: '未知命令：b' });
    push('qv://notice', { kind: 'ok', text: '随便' });
    expect(app.getState().toasts.map((t) => [t.kind, t.text])).toEqual([
      ['warn', 'Unknown command: a'],
      ['info', 'Unknown command: b'],
      ['ok', '随便'],
    ]);
    applyLanguage('zh-CN');
    vi.useRealTimers();
  });

  it.each([
    [{ ctrlKey: true, key: 'k' }, false, 'search'],
    [{ ctrlKey: true, shiftKey: true, key: 'K' }, false, 'search'],
    [{ ctrlKey: true, key: 'k' }, true, 'home'],
    [{ ctrlKey: false, key: 'k' }, false, 'home'],
    [{ ctrlKey: true, key: 'j' }, false, 'home'],
  ])('Ctrl+K %j in first run %s -> %s', (init, firstRun, want) => {
    const app = createAppStore({ page: 'home' }, 'simple');
    app.setState({ snap: { firstRun } });
    const prevented = vi.fn();
    onGlobalKey({ shiftKey: false, ...init, preventDefault: prevented } as unknown as KeyboardEvent, app);
    expect(app.getState().page).toBe(want);
    expect(prevented).toHaveBeenCalledTimes(want === 'search' ? 1 : 0);
    if (want === 'search') expect(app.getState().ctx).toEqual({ from: '快捷键 Ctrl+K' });
  });
});

describe('frames', () => {
  it.each([
    ['C:\\Users\\someone\\Documents\\x', 22, 'C:\\Users…e\\Documents\\x'],
    ['abcdefghijklmnopqrstuvwxyz0123', 22, 'abcdefgh…rstuvwxyz0123'],
    ['abcdefghijklmnopqrstuv', 22, 'abcdefghijklmnopqrstuv'],
  ])('shortenPath(%s, %d)', (text, max, want) => {
    const got = shortenPath(text, max);
    expect(got).toBe(want);
    expect(got.length).toBeLessThanOrEqual(max);
  });

  it.each([
    ['home', 'organize', false, 'organize'],
    ['home', 'admin', false, 'collect'],
    ['home', 'admin', true, 'admin'],
    ['tasks', 'use', false, 'collect'],
    ['tasks', 'use', true, 'admin'],
    ['index', 'use', true, 'collect'],
    ['files', 'collect', false, 'organize'],
    ['search', 'collect', false, 'use'],
    ['settings', 'collect', false, 'settings'],
  ] as const)('page %s with stored area %s (advanced %s) shows %s', (page, stored, adv, want) => {
    expect(currentArea(page, stored, adv)).toBe(want);
  });

  it('an unknown page belongs to collect', () => {
    expect(areaOfPage('elsewhere', true)).toBe('collect');
  });

  it.each([
    ['simple', true, 'shell.mode.toSimple'],
    ['advanced', true, 'shell.mode.toAdvancedAi'],
    ['advanced', false, 'shell.mode.toAdvanced'],
  ] as const)('switching to %s with AI %s says %s', (to, ai, key) => {
    expect(modeToastKey(to, ai)).toBe(key);
  });
});
