// Texts about the operating system name what the program uses on Linux: the
// desktop keyring or the program's own encrypted store, the desktop session's
// autostart entry, the file manager, WebKitGTK or the browser page, mount
// points, and the engine's Node.js. Rewording keeps every placeholder and
// nested text, and no text of the dictionaries or of the program names a
// Windows facility unless it says that the case does not apply here.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import zh from '../../src/i18n/zh-CN.json';
import en from '../../src/i18n/en.json';
import { flatten } from '../../src/i18n/translate';

const enText = new Map(flatten(en));
const zhText = new Map(flatten(zh));

/** Placeholders, nested texts and markup of a text, sorted. */
const marks = (t: string) => [...t.matchAll(/\{\{\w+\}\}|\$t\([^)]*\)|<\/?\w+\/?>/g)].map((m) => m[0]).sort();

const KEYRING = { en: 'system keyring', zh: '系统密钥环' };
const STORE = { en: "the program's own encrypted store", zh: '本程序自己的加密存储' };
const SESSION = { en: 'desktop session' };
const B = '$t(brand)';

// key, the marks it kept in English and (for a key shown in Chinese too) in
// Chinese, and words that must name the real facility in each language.
type Row = [key: string, enMarks: string[], zhMarks: string[] | null, enNames: string[], zhNames: string[]];
const ROWS: Row[] = [
  ['act.diag.open_dir', [], null, ['file manager'], []],
  ['act.llm.key', [], null, [KEYRING.en, STORE.en], []],
  ['act.onboard.browse', [], null, ['system folder picker'], []],
  ['act.settings.autostart_off', [B], null, [SESSION.en], []],
  ['act.settings.autostart_toggle', [B], null, ['sign in to the desktop'], []],
  ['err.ai.engineTestRunFailed', [B, '{{last}}'], [B, '{{last}}'], ['Node.js'], ['Node.js']],
  ['err.core.credentialSaveFailed', [], [], [KEYRING.en, STORE.en], [KEYRING.zh, STORE.zh]],
  ['err.core.storageLocal', [], [], ['this computer'], []],
  ['err.engine.vcredistMissing', [], [], ['Node.js', 'package manager'], ['Node.js', '软件包管理器']],
  ['err.logs.exportDirIsLink', ['{{path}}'], ['{{path}}'], ['symbolic link'], ['符号链接']],
  ['err.mail.appPasswordSaveFailed', ['{{e}}'], ['{{e}}'], [KEYRING.en, STORE.en], [KEYRING.zh, STORE.zh]],
  ['err.mailcopy.networkSourceMarkerNotRetained', [], [], ['user.zone.identifier'], ['user.zone.identifier']],
  ['index.rules.system', [], [], ['/usr', 'Program Files'], ['/usr', 'Program Files']],
  ['mail.set.intro', [], [], [KEYRING.en, STORE.en], [KEYRING.zh, STORE.zh]],
  ['mail.wiz.pwTip', [], [], [KEYRING.en, STORE.en], [KEYRING.zh, STORE.zh]],
  ['msg.fail.vcredist', [], [], ['Node.js', 'package manager'], ['Node.js', '软件包管理器']],
  ['msg.folder.skipSystem', [], [], ['/usr', 'Program Files'], ['/usr', 'Program Files']],
  ['msg.mail.why.noCredential', [], [], [KEYRING.en, STORE.en], [KEYRING.zh, STORE.zh]],
  ['msg.open.denied', [], [], ['The system'], ['系统']],
  ['msg.open.failed', [], [], ['The desktop'], ['桌面系统']],
  ['msg.storage.labelLocal', [], [], ['this computer'], []],
  ['onboard.folders.browseSub', [], [], ['system folder picker'], ['系统的文件夹选择框']],
  ['onboard.rules.systemD', [], [], ['/usr', 'whole drive'], ['/usr', '整个磁盘']],
  ['settings.auto.blocked', [], [], ["desktop's startup applications"], ['桌面的“启动应用程序”']],
  ['settings.auto.on', [], [], ['sign in to the desktop'], ['登录桌面']],
  ['settings.auto.removed', [], [], ["desktop's autostart folder"], ['桌面的自动启动文件夹']],
  ['settings.auto.securityTip', [B], [B], ['autostart folder', 'no security prompt'], ['自动启动文件夹', '不会弹出']],
  ['settings.auto.title', [], [], [SESSION.en], []],
  ['settings.auto.toastRemoved', [], [], ['another program'], ['其他程序']],
  ['settings.auto.toastOff', [B], [], [SESSION.en], []],
  ['settings.auto.toastOn', [B], [], [SESSION.en], []],
  ['settings.auto.unsupported', [], [], [SESSION.en], []],
  ['settings.diag.logValue', [], [], ['logs/quarvel.log'], ['logs/quarvel.log']],
  ['settings.diag.openOk', ['{{path}}'], ['{{path}}'], ['file manager'], ['文件管理器']],
  ['settings.lang.auto', [], [], ['the system'], ['跟随系统']],
  ['settings.lang.body', [], [], ["system's display language"], ['系统的显示语言']],
  ['settings.llm.keyLost', [], [], [KEYRING.en, STORE.en], [KEYRING.zh, STORE.zh]],
  ['settings.mode.autostartMoved', [], [], [SESSION.en], []],
  ['settings.storage.tokenNote', [], [], [KEYRING.en, STORE.en], [KEYRING.zh, STORE.zh]],
  ['shell.foot.thisPc', ['{{path}}'], ['{{path}}'], ['This computer'], []],
  ['tasks.perf.memCoreSub', [], [], ['WebKitGTK', 'browser page'], ['WebKitGTK', '浏览器页面']],
  ['v2.admin.storage.desc', [], [], ['This computer'], []],
  ['v2.collect.cardStorageSub', [], [], ['This computer'], []],
];

describe('reworded texts', () => {
  it.each(ROWS)('%s keeps its marks and names the facility in use', (key, enMarks, zhMarks, enNames, zhNames) => {
    const e = enText.get(key);
    expect(e, key).toBeTypeOf('string');
    expect(marks(e!)).toEqual([...enMarks].sort());
    for (const n of enNames) expect(e).toContain(n);
    if (zhMarks === null) {
      expect(zhText.has(key)).toBe(false);
      return;
    }
    const z = zhText.get(key);
    expect(z, key).toBeTypeOf('string');
    expect(marks(z!)).toEqual([...zhMarks].sort());
    for (const n of zhNames) expect(z).toContain(n);
  });
});

/** Names of Windows facilities, and drive letters (but not "U 盘", a USB drive). */
const WINDOWS_NAMES =
  /Windows|WebView2|Credential Manager|凭据管理器|注册表|\b[A-Z]:[\\/]|(?<![A-Za-z])[A-TV-Z] ?盘|\b[A-Z] drive\b|\bdrive [A-Z]:/;

/**
 * Texts about a case that does not apply on this system, by key. Each one says
 * so in its own words; none is needed by the dictionaries at present.
 */
const DICTIONARY_ALLOWED = new Set<string>([]);

describe('dictionaries', () => {
  it('name no Windows facility and no drive letter', () => {
    const hits = [...flatten(en), ...flatten(zh)]
      .filter(([k, t]) => WINDOWS_NAMES.test(t) && !DICTIONARY_ALLOWED.has(k))
      .map(([k, t]) => `${k}: ${t}`);
    expect(hits).toEqual([]);
  });

  it('the scan catches the forms it is meant to', () => {
    const caught = ['Windows Credential Manager', 'WebView2', '收录整个 C 盘', 'D:\\Docs', 'the C drive', '注册表'];
    const passed = ['U 盘 / 移动硬盘', 'USB drive', '/media/usb', 'a whole drive', 'WebKitGTK'];
    expect(caught.filter((t) => !WINDOWS_NAMES.test(t))).toEqual([]);
    expect(passed.filter((t) => WINDOWS_NAMES.test(t))).toEqual([]);
  });
});

// ---- the program's own texts ----

const ROOT = path.resolve(__dirname, '../../..');

/** The string literals of a C++ source, comments left out. */
function cppLiterals(src: string): string[] {
  const out: string[] = [];
  let i = 0;
  while (i < src.length) {
    const c = src[i];
    if (c === '/' && src[i + 1] === '/') {
      i = src.indexOf('\n', i);
      if (i < 0) break;
    } else if (c === '/' && src[i + 1] === '*') {
      i = src.indexOf('*/', i + 2);
      if (i < 0) break;
      i += 2;
    } else if (c === 'R' && src[i + 1] === '"' && !/\w/.test(src[i - 1] ?? '')) {
      const open = src.indexOf('(', i + 2);
      const delim = ')' + src.slice(i + 2, open) + '"';
      const end = src.indexOf(delim, open + 1);
      out.push(src.slice(open + 1, end));
      i = end + delim.length;
    } else if (c === '"') {
      let j = i + 1;
      let text = '';
      while (j < src.length && src[j] !== '"') {
        if (src[j] === '\\') {
          text += src.slice(j, j + 2);
          j += 2;
        } else text += src[j++];
      }
      out.push(text);
      i = j + 1;
    } else if (c === "'") {
      if (/\w/.test(src[i - 1] ?? '') && /\w/.test(src[i + 1] ?? '')) {
        i++; // a digit separator (1'000)
        continue;
      }
      const end = src.indexOf("'", src[i + 1] === '\\' ? i + 3 : i + 2);
      if (end < 0) break;
      i = end + 1;
    } else i++;
  }
  return out;
}

function sources(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
    const p = path.join(dir, d.name);
    if (d.isDirectory()) return d.name === 'tests' ? [] : sources(p);
    return /\.(cpp|h)$/.test(d.name) ? [p] : [];
  });
}

/**
 * Literals that name Windows on purpose, by file: folder names that are only
 * matched (never shown), and the VC++ repair, which runs only where a Windows
 * system folder exists; on this system it answers that it does not apply here
 * before any of its other texts can be reached.
 */
const PROGRAM_ALLOWED: [file: string, literal: RegExp][] = [
  ['qv-core/sources/walk.cpp', /^\$?Windows(\.~BT|\.~WS)?$/],
  ['qv-core/maintenance/runtime_repair.cpp', /./],
  ['qv-core/maintenance/vcredist_verifier_script.cpp', /./],
];

describe("the program's texts", () => {
  it('read literals and skip comments', () => {
    expect(cppLiterals('a("x // y"); // "z"\n/* "w" */ b(R"(q"r)", \'"\', 1\'000, "s\\"t");')).toEqual([
      'x // y',
      'q"r',
      's\\"t',
    ]);
  });

  it('name no Windows facility and no drive letter', () => {
    const hits: string[] = [];
    for (const file of [...sources(path.join(ROOT, 'qv-core')), ...sources(path.join(ROOT, 'app'))]) {
      const rel = path.relative(ROOT, file);
      for (const lit of cppLiterals(fs.readFileSync(file, 'utf8'))) {
        if (!WINDOWS_NAMES.test(lit)) continue;
        if (PROGRAM_ALLOWED.some(([f, re]) => f === rel && re.test(lit))) continue;
        hits.push(`${rel}: ${lit}`);
      }
    }
    expect(hits).toEqual([]);
  });
});
