import { afterEach, describe, expect, it } from 'vitest';
import { applyLanguage, catalogue, initialLanguage } from '../../src/i18n/catalogue';
import {
  buildPattern,
  itemLabel,
  localizeText,
  recognizeText,
  setSources,
  stageLabel,
  storageStatusText,
  translateArgs,
  translateKey,
  withExtension,
} from '../../src/i18n/translate';
import { versionLabel } from '../../src/i18n/build';

afterEach(() => applyLanguage('zh-CN'));

describe('initial language', () => {
  it.each([
    ['en', 'zh-TW', 'en'],
    ['zh-CN', 'en-US', 'zh-CN'],
    [null, 'zh-HK', 'zh-CN'],
    [null, ' ZH ', 'zh-CN'],
    [null, 'en-GB', 'en'],
    [null, 'fr-FR', 'en'],
    [null, undefined, 'en'],
    ['de', 'zh-SG', 'zh-CN'],
  ])('stored %s, navigator %s -> %s', (stored, nav, want) => {
    expect(initialLanguage(stored, nav)).toBe(want);
  });
});

describe('translateKey', () => {
  it('answers null in Chinese mode so the back end text is shown', () => {
    applyLanguage('zh-CN');
    expect(translateKey('err.core.unknownCommand', { other: 'x.y' })).toBeNull();
  });

  it.each([
    ['err.core.unknownCommand', { other: 'files.zap' }, 'Unknown command: files.zap'],
    // a count that arrives as digits chooses the plural form
    ['err.logs.exportFileNameExhausted', { count: '3' }, 'Cannot create the log export file: 3 files with the same name already exist'],
    ['err.logs.exportFileNameExhausted', { count: 1 }, 'Cannot create the log export file: 1 file with the same name already exists'],
    // the alias of the index page's own key
    ['adv.reindex.done', {}, 'Keyword index rebuilt. Original files and the search-by-meaning index are unchanged.'],
    // an argument named like an option of the catalogue stays a value
    ['err.core.unknownCommand', { other: 'a', lng: 'zh-CN' }, 'Unknown command: a'],
  ])('English text of %s %j', (key, args, want) => {
    applyLanguage('en');
    expect(translateKey(key, args)).toBe(want);
  });

  it.each([['err.core.noSuchKey'], ['nav.home.name'], ['brand']])('answers null for %s', (key) => {
    applyLanguage('en');
    expect(translateKey(key, {})).toBeNull();
  });

  it('a counted English key looked up without a count falls back to Chinese', () => {
    applyLanguage('en');
    expect(translateKey('err.logs.exportFileNameExhausted', {})).toMatch(/^不能创建日志导出文件/);
  });
});

describe('translateArgs', () => {
  it('translates nested keyed arguments, lists and missing values', () => {
    applyLanguage('en');
    const out = translateArgs({
      why: { key: 'msg.fail.busy', text: '暂时读不了' },
      gone: { key: 'msg.nothing.here', text: '原文' },
      bare: { text: 7 },
      none: null,
      list: ['本机资料库', 'U 盘 E:\\'],
      count: '12',
    });
    expect(out).toEqual({
      why: 'Cannot read this file right now (another program may be using it)',
      gone: '原文',
      bare: '7',
      none: '',
      list: 'Library on this computer, USB drive E:\\',
      count: 12,
    });
  });

  it('joins lists with the Chinese separator in Chinese mode', () => {
    applyLanguage('zh-CN');
    expect(translateArgs({ list: ['a', 2] }).list).toBe('a、2');
  });

  it('source labels translate only when no keyless source has the same label', () => {
    applyLanguage('en');
    setSources([
      { label: '桌面', labelKey: 'msg.source.desktop' },
      { label: '下载', labelKey: 'msg.source.desktop' },
      { label: '下载' },
    ]);
    expect(translateArgs({ list: ['桌面', '下载'] }).list).toBe('Desktop, 下载');
    setSources([]);
  });
});

describe('recognizeText', () => {
  it('translates a keyless back-end text with its nested reason', () => {
    applyLanguage('en');
    expect(recognizeText('暂时读不了这个文件（可能正被别的软件占用），30 秒后自动重试')).toBe(
      'Cannot read this file right now (another program may be using it). Retrying automatically in 30 s',
    );
    expect(recognizeText('QQ 邮箱登录失败：授权码不对，或者没有打开 IMAP 服务。')).toBe(
      'QQ Mail sign-in failed: the app password is wrong, or IMAP is not turned on.',
    );
    // the email save task's note on the tasks page comes without a key
    expect(recognizeText('在邮件收藏任务区查看每封邮件的进度、取消或重试。')).toBe(
      'See each email\'s progress, or cancel or retry it, under Email save tasks.',
    );
  });

  it('leaves the whole text untranslated when a nested reason is unknown', () => {
    applyLanguage('en');
    expect(recognizeText('磁盘坏了，30 秒后自动重试')).toBeNull();
  });

  it('numeric placeholders match digits only', () => {
    applyLanguage('en');
    expect(recognizeText('暂时读不了这个文件（可能正被别的软件占用），很快 秒后自动重试')).toBeNull();
  });

  it('answers null in Chinese mode', () => {
    applyLanguage('zh-CN');
    expect(recognizeText('未知命令：x')).toBeNull();
  });
});

describe('buildPattern', () => {
  it.each([
    ['{{a}}（{{b}}）', '甲（乙）', { a: '甲', b: '乙' }],
    ['a.b*c {{x}}', 'a.b*c 值', { x: '值' }],
    ['{{n}} 与 {{n}} 相同', '7 与 7 相同', { n: '7' }],
    ['共 {{count}} 项', '共 12 项', { count: '12' }],
    ['$t(brand)找不到{{p}}', '览匣找不到C:\\x', { p: 'C:\\x' }],
  ])('%s matches %s', (tpl, text, want) => {
    const p = buildPattern('err.t', tpl)!;
    const m = p.re.exec(text)!;
    expect(Object.fromEntries(p.names.map((n, i) => [n, m[i + 1]]))).toEqual(want);
  });

  it.each([
    ['{{n}} 与 {{n}} 相同', '7 与 8 相同'],
    ['共 {{count}} 项', '共 十二 项'],
    ['a.b {{x}}', 'aXb 值'],
  ])('%s does not match %s', (tpl, text) => {
    expect(buildPattern('err.t', tpl)!.re.test(text)).toBe(false);
  });

  it('drops templates with fewer than two literal characters', () => {
    expect(buildPattern('err.t', '{{a}}：')).toBeNull();
    expect(buildPattern('err.t', ' {{a}} {{b}} ')).toBeNull();
    expect(buildPattern('err.t', '{{a}}：{{b}}。')?.lit).toBe(2);
  });
});

describe('localizeText and labels', () => {
  it.each([
    ['zh-CN', '未知命令：x', 'err.core.unknownCommand', { other: 'x' }, '未知命令：x'],
    ['en', '未知命令：x', 'err.core.unknownCommand', { other: 'x' }, 'Unknown command: x'],
    ['en', '未知命令：x', undefined, undefined, 'Unknown command: x'],
    ['en', '随便什么', undefined, undefined, '随便什么'],
    ['en', '随便什么', 'err.core.nope', {}, '随便什么'],
  ])('%s: %s (%s)', (lang, text, key, args, want) => {
    applyLanguage(lang);
    expect(localizeText(text, key, args)).toBe(want);
  });

  it('absent texts stay absent', () => {
    expect(localizeText(undefined, 'err.core.unknownCommand')).toBeUndefined();
  });

  it('item and stage labels use their keys', () => {
    applyLanguage('en');
    expect(itemLabel({ label: '桌面', labelKey: 'msg.source.desktop' })).toBe('Desktop');
    expect(stageLabel({ stage: '下载中', stageId: 'download' })).toBe('Downloading');
    expect(stageLabel({ stage: '其它' })).toBe('其它');
  });

  it('storage status texts', () => {
    const t = (k: string) => k;
    expect(storageStatusText(t, 'ok')).toBeNull();
    expect(storageStatusText(t, 'offline')).toBe('settings.storage.stOffline');
    expect(storageStatusText(t, 'strange')).toBe('settings.storage.stNotConnected');
  });
});

describe('withExtension', () => {
  it.each([
    ['report', 'pdf', 'report.pdf'],
    ['REPORT.PDF', 'pdf', 'REPORT.PDF'],
    ['report.pdf', 'docx', 'report.pdf.docx'],
    ['report', '', 'report'],
    ['report', null, 'report'],
    ['archive.tar', 'tar.gz', 'archive.tar.tar.gz'],
  ])('%s + %s -> %s', (name, ext, want) => {
    expect(withExtension(name, ext)).toBe(want);
  });
});

describe('versionLabel', () => {
  it.each([
    ['en', 'V1.9', 'V1.9'],
    ['en', 'V1.9 测试版 3', 'V1.9 Beta 3'],
    ['en', 'V1.9 候选版 12', 'V1.9 RC 12'],
    ['en', 'V1.9 正式版', 'V1.9'],
    ['en', 'V1.9 测试版', 'V1.9 测试版'],
    ['zh-CN', 'V1.9 测试版 3', 'V1.9 测试版 3'],
  ])('%s %s -> %s', (lang, label, want) => {
    expect(versionLabel(lang, label)).toBe(want);
  });
});

it('the document language follows the catalogue', () => {
  applyLanguage('en');
  expect(catalogue.language).toBe('en');
  applyLanguage('zh-CN');
  expect(catalogue.language).toBe('zh-CN');
});
