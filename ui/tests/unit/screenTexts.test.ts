// Texts of the screens that carry values: each one shows the value its screen
// passes, in both languages, counted where English counts.
import { describe, expect, it } from 'vitest';
import { createCatalogue } from '../../src/i18n/catalogue';
import { passwordLength } from '../../src/features/mail/settingsLogic';

const cats = { 'zh-CN': createCatalogue('zh-CN'), en: createCatalogue('en') };

describe('screen texts', () => {
  it.each([
    // The copies dialog's lead, counted by the files chosen.
    ['en', 'savedlg.leadKeep', { count: 1 }, 'The original file stays where it is.'],
    ['en', 'savedlg.leadKeep', { count: 3 }, 'The original files stay where they are.'],
    ['zh-CN', 'savedlg.leadKeep', { count: 3 }, '原文件留在原处不动。'],
    // The update offer and its download name the size.
    ['en', 'update.offer', { mb: 86 }, 'A new version is ready (about 86 MB). After it downloads, you decide when to install it. Your library is not affected.'],
    ['zh-CN', 'update.offer', { mb: 86 }, '新版本已经准备好（约 86 MB），下载后由你决定什么时候安装。你的资料库不受影响。'],
    ['en', 'update.downloading', { mb: 86 }, 'Downloading (about 86 MB)…'],
    ['zh-CN', 'update.downloading', { mb: 86 }, '正在下载（约 86 MB）…'],
    // The answer card names the AI service.
    ['en', 'v2.use.answerOn', { name: 'DeepSeek' }, 'DeepSeek answers from the passages found, with a source for every sentence'],
    ['zh-CN', 'v2.use.answerOn', { name: 'DeepSeek' }, '由 DeepSeek 用搜到的原文回答，每句都标出处'],
    // The detail pane's page-count heading.
    ['en', 'state.pages.page', {}, 'Pages'],
    ['zh-CN', 'state.pages.page', {}, '页数'],
    ['en', 'state.pages.sheet', {}, 'Sheets'],
    ['zh-CN', 'state.pages.slide', {}, '幻灯片'],
    // Index info.
    ['en', 'ixinfo.title', {}, 'Index info'],
    ['zh-CN', 'ixinfo.title', {}, '索引信息'],
    ['en', 'ixinfo.err', { msg: 'disk gone' }, 'Could not read the data: disk gone'],
    ['zh-CN', 'ixinfo.err', { msg: '磁盘不在' }, '读不到数据：磁盘不在'],
    ['en', 'ixinfo.vecCount', { count: 12, dims: '256, 512' }, '12 vectors recorded · 256, 512 dimensions'],
    ['zh-CN', 'ixinfo.vecCount', { count: 12, dims: '256、512' }, '已记录 12 条 · 256、512 维'],
    ['en', 'ixinfo.vecOld', {}, ' (includes older versions)'],
    ['zh-CN', 'ixinfo.vecOld', {}, '（维度含历史版本）'],
    ['en', 'ixinfo.loading', {}, 'Reading the index info…'],
    ['zh-CN', 'ixinfo.loading', {}, '正在读取真实索引信息…'],
    // The drop dialog's rows: two "whole folder" rows never read the same.
    ['en', 'v2.drop.parentTitle', { name: 'Reports' }, 'Add the whole folder “Reports”'],
    ['zh-CN', 'v2.drop.parentTitle', { name: '报告' }, '收录整个文件夹「报告」'],
    ['en', 'v2.drop.parentNote', { path: '/home/a/Reports', count: 2, names: 'a.pdf, b.pdf' }, '/home/a/Reports · 2 dropped files are here: a.pdf, b.pdf'],
    ['en', 'v2.drop.parentNote', { path: '/home/a/Reports', count: 1, names: 'a.pdf' }, '/home/a/Reports · 1 dropped file is here: a.pdf'],
    ['zh-CN', 'v2.drop.parentNote', { path: '/home/a/报告', count: 2, names: 'a.pdf、b.pdf' }, '/home/a/报告 · 拖进来的 2 个文件在这里：a.pdf、b.pdf'],
    ['en', 'v2.drop.nestedNote', { label: 'Documents' }, 'It is inside “Documents”, which is already added'],
    ['zh-CN', 'v2.drop.nestedNote', { label: '文档' }, '它在已收录的「文档」里，文件已经在索引中'],
    ['en', 'v2.drop.folderUsb', { path: '/media/usb/photos' }, 'Folder on a USB drive: /media/usb/photos'],
    ['zh-CN', 'v2.drop.broadDrive', { path: 'D:\\' }, 'D:\\ 是整个磁盘，文件可能很多'],
    ['en', 'v2.drop.broadHome', { path: 'C:\\Users\\ann' }, 'C:\\Users\\ann is a home folder and may hold many files'],
    ['en', 'v2.drop.indexedNote', { label: 'Documents' }, 'Already in the library, in “Documents”'],
    ['zh-CN', 'v2.drop.waitingNote', { label: '文档' }, '在「文档」里，正在等待处理'],
    ['en', 'v2.drop.browserNote', { button: 'Choose folder' }, 'A browser does not tell the program where dropped files are. Use “Choose folder” to add the folder instead'],
    ['zh-CN', 'v2.drop.browserNote', { button: '添加文件夹' }, '在浏览器里拖放拿不到文件在电脑上的位置，请点“添加文件夹”来收录'],
  ] as const)('%#: %s %s %j', (lang, key, args, want) => {
    const text = cats[lang].t(key, { replace: args, count: (args as { count?: number }).count, interpolation: { escapeValue: false } });
    expect(text).toBe(want);
  });

  it.each([
    ['abcd efgh ijkl mn', 'qq', 14],
    ['ab\tcd\u3000ef\u00a0gh', 'gmail', 8],
    ['ab\u0085cd', '163', 4], // removed by the back end
    ['ab\ufeffcd', '126', 5], // kept by the back end
    ['   ', 'qq', 0],
    ['my pass word', 'imap', 12], // a login password of one's own server keeps its blanks
    [' \u3000 ', 'imap', 0], // blanks alone are no password
  ])('the wizard counts %j for %s as stored: %i characters', (pw, kind, n) => {
    expect(passwordLength(pw, kind)).toBe(n);
  });
});
