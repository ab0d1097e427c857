import { afterEach, describe, expect, it } from 'vitest';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { setLanguagePreference } from '../../src/i18n/languagePreference';
import { autostartStatusKey, engineParts, engineSubKey } from '../../src/features/settings/MachineSections';
import {
  keyNeedsRefill, sceneOrder, sectionFor, splitSynonymWords, synonymRows, updateResultLine, visibleSections, type SynonymGroup,
} from '../../src/features/settings/settingsLogic';

afterEach(() => applyLanguage('zh-CN'));

describe('settings routing', () => {
  it.each([
    ['detail 界面语言', { detail: '首页 · 界面语言' }, true, 'mode'],
    ['detail 存储', { detail: '保存副本 · 存储位置' }, true, 'storage'],
    ['detail 邮箱 wins over 存储 by order', { detail: '存储 邮箱' }, true, 'mail'],
    ['sec names a hidden section', { sec: 'llm' }, false, 'llm'],
    ['diag outside advanced mode', { sec: 'diag' }, false, 'mode'],
    ['diag in advanced mode', { sec: 'diag' }, true, 'diag'],
    ['unknown sec falls to detail', { sec: 'nope', detail: '运行环境' }, true, 'env'],
    ['no word stays', { detail: '别处' }, true, null],
    ['no context stays', undefined, true, null],
  ])('%s', (_n, ctx, advanced, want) => expect(sectionFor(ctx, advanced)).toBe(want));

  it('lists AI sections only with AI on and diagnostics only in advanced mode', () => {
    expect(visibleSections(false, false)).toEqual(['mode', 'mail', 'syn', 'storage', 'env', 'keys', 'privacy', 'about']);
    expect(visibleSections(true, true)).toContain('diag');
    expect(visibleSections(true, false)).toEqual(expect.arrayContaining(['llm', 'engine']));
  });
});

describe('synonyms', () => {
  it.each([
    ['invoice, bill', ['invoice', 'bill']],
    ['new york, 纽约', ['new york', '纽约']],
    ['new york', ['new', 'york']],
    ['发票 receipt，票据', ['发票', 'receipt', '票据']],
    ['账单，发票', ['账单', '发票']],
    ['a、b,,c', ['a', 'b', 'c']],
    [' , ，', []],
    ['   ', []],
  ])('%j', (text, want) => expect(splitSynonymWords(text)).toEqual(want));

  const g = (id: string, scene: string, words: string[], builtin = true): SynonymGroup => ({ id, scene, words, builtin });
  const groups = [g('builtin_03', '发票', ['发票', '票据']), g('u_x', '我加的', ['账单', '发票'], false), g('builtin_01', '合同', ['合同', '协议']),
    g('builtin_02', '发票', ['报销单', '单据']), g('noDigits', '工作', ['周报', '汇报'])];

  it('orders scenes by id number (no digits first) and lists the user\'s groups first', () => {
    expect(sceneOrder(groups)).toEqual(['我加的', '工作', '合同', '发票']);
    expect(synonymRows(groups, '', '').map((x) => x.id)).toEqual(['u_x', 'noDigits', 'builtin_01', 'builtin_02', 'builtin_03']);
  });

  it.each([
    ['scene', '发票', '', ['builtin_02', 'builtin_03']],
    ['find text, trimmed', '', ' 发票 ', ['u_x', 'builtin_03']],
    ['both', '我加的', '账', ['u_x']],
    ['nothing matches', '', 'zzz', []],
  ])('filters by %s', (_n, scene, find, want) => expect(synonymRows(groups, scene, find).map((x) => x.id)).toEqual(want));
});

describe('update check line', () => {
  it.each([
    ['no reply', undefined, 'settings.update.failed', undefined],
    ['latest', { available: null, reason: 'latest' }, 'settings.update.latest', { v: '1.9.0' }],
    ['offline', { available: null, reason: 'offline' }, 'settings.update.offline', undefined],
    ['bad signature is a failure, not "latest"', { available: null, reason: 'bad_sig' }, 'settings.update.failed', undefined],
    ['found', { available: { version: '2.0.0' }, skipped: false }, 'settings.update.found', { v: '2.0.0' }],
    ['found but skipped', { available: { version: '2.0.0' }, skipped: true }, 'settings.update.foundSkipped', { v: '2.0.0' }],
  ])('%s', (_n, reply, key, args) => expect(updateResultLine(reply, '1.9.0')).toEqual(args ? { key, args } : { key }));
});

describe('machine sections', () => {
  it.each([
    [{ keyLost: true }, true],
    [{ test: 'error', testMsg: 'No API key yet. Paste it first.' }, true],
    [{ test: 'error', testMsg: '还没填 API Key' }, true],
    [{ test: 'error', testMsg: 'HTTP 401' }, false],
    [{ test: 'ok', testMsg: 'No API key yet' }, false],
  ])('key refill %j → %s', (llm, want) => expect(keyNeedsRefill(llm)).toBe(want));

  it.each([
    [{ status: 'installing', stageId: 'download', offlineKit: true }, 'settings.engine.subDownloading'],
    [{ status: 'installing', stageId: 'unpack', offlineKit: true }, 'settings.engine.subFromUsb'],
    [{ status: 'installing', stage: '下载中', offlineKit: true }, 'settings.engine.subDownloading'],
    [{ status: 'installing', stageId: 'unpack' }, 'settings.engine.subDownloading'],
    [{ status: 'not_installed', offlineKit: true }, 'settings.engine.subUsbFound'],
    [{ status: 'not_installed' }, 'settings.engine.subFirstUse'],
  ])('engine line %j', (e, key) => expect(engineSubKey(e)).toBe(key));

  it('lists the components of the installed kit with their own sizes', () => {
    const rows = engineParts({
      parts: [
        { path: 'models/ocr/ch_PP-OCRv4_rec_infer.onnx', bytes: 10_821_000 },
        { path: 'models/ocr/ppocr_keys_v1.txt', bytes: 26_000 },
        { path: 'models/vectors/table.bin', bytes: 2_049_999 },
      ],
    });
    expect(rows).toEqual([
      ['settings.engine.partPython', 'settings.engine.partPythonSpec', null],
      ['onnxruntime', 'settings.engine.partOnnxSpec', null],
      ['ch_PP-OCRv4_rec_infer.onnx', 'settings.engine.partOcrSpec', 10.8],
      ['ppocr_keys_v1.txt', 'settings.engine.partOcrSpec', 0.1],
      ['table.bin', 'settings.engine.partBgeSpec', 2],
    ]);
    expect(engineParts({}).map((r) => r[0])).toEqual(['settings.engine.partPython', 'onnxruntime']);
  });

  const a = (over: object) => ({ supported: true, wanted: false, on: false, blocked: false, blocker: '', ...over });
  it.each([
    [null, 'settings.auto.reading'],
    [a({ supported: false }), 'settings.auto.unsupported'],
    [a({ wanted: true, blocked: true }), 'settings.auto.blocked'],
    [a({ wanted: true, blocker: 'Guard' }), 'settings.auto.blockedBy'],
    [a({ wanted: true }), 'settings.auto.removed'],
    [a({ wanted: true, on: true }), 'settings.auto.on'],
    [a({}), 'settings.auto.off'],
  ])('autostart %j', (s, key) => expect(autostartStatusKey(s)).toBe(key));
});

describe('language preference', () => {
  it('sends the choice and applies the language the core answers', async () => {
    const sent: unknown[] = [];
    const r = await setLanguagePreference('en', async (cmd, args) => { sent.push([cmd, args]); return { lang: 'en', langPref: 'en' }; });
    expect(sent).toEqual([['settings.set_lang', { lang: 'en' }]]);
    expect(r).toEqual({ lang: 'en', langPref: 'en' });
    expect(catalogue.language).toBe('en');
  });
});
