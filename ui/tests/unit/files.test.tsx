import { afterEach, describe, expect, it } from 'vitest';
import type { ReactElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { appStore } from '../../src/store/appStore';
import { FileDetailPane } from '../../src/features/files/FileDetailPane';
import { FileRow, fileRowsWindow, nextFileRows, rowTexts, sameRow, type Location, type RowProps } from '../../src/features/files/FileRows';
import { reorderIds } from '../../src/features/files/FilesPage';
import { copyName } from '../../src/features/smart/smartText';
import { copyRow } from '../../src/features/files/storage';
import { infoFor, type InfoState } from '../../src/features/files/IndexDetailsBlock';
import type { FileCopy, FileItem } from '../../src/features/files/fileList';

const t = (k: string, a: Record<string, unknown> = {}) => catalogue.t(k, { replace: a }) as string;
const wrap = (el: ReactElement) => renderToStaticMarkup(<I18nextProvider i18n={catalogue}>{el}</I18nextProvider>);

const file: FileItem = { id: 'f1', name: 'report', ext: 'pdf', path: '/home/u/report.pdf', sizeKB: 2048, state: 'keyword', modifiedAt: Date.now(), sourceId: 's1' };
const snap = {
  storages: [{ id: 'usb', kind: 'removable', label: 'Stick', status: 'ok' }, { id: 'disk', kind: 'local', label: 'Library', status: 'ok' }],
  sources: [{ id: 's1', label: 'Docs' }, { id: 'g', label: 'Drive', cloud: 'gdrive' }],
  smart: [],
  notesSourceId: 'notes',
};

afterEach(() => {
  applyLanguage('zh-CN');
  appStore.setState({ snap: undefined });
});

describe('copy rows', () => {
  it.each([
    ['uploading at 42.6', { status: 'uploading', progress: 42.6 }, { percent: ' 43%', bar: 42.6, barWarn: false, pathKey: 'files.copyPath.pending' }],
    ['waiting for the drive', { status: 'waiting_device', progress: 30 }, { percent: '', bar: 30, barWarn: true }],
    ['saved without a path', { status: 'saved' }, { percent: '', bar: null, pathKey: 'files.copyPath.missing' }],
    ['saved with a path', { status: 'saved', destPath: '/media/u/report.pdf' }, { bar: null, pathKey: null, path: '/media/u/report.pdf' }],
    ['an unknown state reads as queued', { status: 'weird', progress: 250 }, { label: 'savedlg.copy.queued', bar: 100 }],
  ])('%s', (_n, c, want) => {
    expect(copyRow(c)).toMatchObject(want);
  });
});

describe('file detail pane', () => {
  const copies: FileCopy[] = [
    { id: 'c1', fileId: 'f1', locationId: 'usb', status: 'uploading', progress: 42.6 },
    { id: 'c2', fileId: 'f1', locationId: 'disk', status: 'saved' },
    { id: 'c3', fileId: 'f1', locationId: 'gone', status: 'saved', destPath: '/x' },
    { id: 'c4', fileId: 'other', locationId: 'disk', status: 'saved', destPath: '/y' },
  ];
  const render = (f: FileItem, c: FileCopy[] = copies, s: Record<string, unknown> = snap) => {
    appStore.setState({ snap: s });
    return wrap(<FileDetailPane file={f} copies={c} onSave={() => {}} />);
  };

  it('lists only this file\'s copies at known locations, with percent and path texts', () => {
    applyLanguage('en');
    const html = render(file);
    expect(html.match(/data-copy-status=/g)).toHaveLength(2);
    expect(html).toContain('Saving 43%');
    expect(html).toContain(t('files.copyPath.missing'));
    expect(html).toContain(t('files.copyPath.pending'));
    expect(html).not.toContain('/y');
    expect(html).toContain('2 MB');
  });

  it('disables open and show for an offline file and marks its own place offline', () => {
    const html = render({ ...file, state: 'offline' }, []);
    expect(html).toMatch(/disabled=""[^>]*data-action="search.open_file"|data-action="search.open_file"[^>]*disabled/);
    expect(html.match(/<button[^>]*disabled=""/g)).toHaveLength(2);
    expect(html).toContain(t('files.where.offline'));
    expect(html).toContain(t('files.where.none'));
  });

  it.each([
    ['failed without an error', { state: 'failed' }, 'files.fail.unknown', 'files.cloud.title'],
    ['cloud on Google Drive', { state: 'cloud', sourceId: 'g' }, 'files.gd.title', 'files.cloud.title'],
    ['cloud elsewhere', { state: 'cloud' }, 'files.cloud.title', 'files.gd.title'],
    ['old format with a new one', { state: 'legacy', hasNewFormat: true }, 'files.legacy.newSafe', 'files.legacy.saveAs'],
  ])('%s shows its own state box', (_n, over, shows, not) => {
    const html = render({ ...file, ...over } as FileItem, []);
    expect(html).toContain(t(shows).replace(/"/g, '&quot;'));
    expect(html).not.toContain(t(not).replace(/"/g, '&quot;'));
  });

  it.each([
    // language, stored error → the reason shown
    ['en', { error: '文件太大：9 字节', errorKey: 'msg.parse.tooLarge', errorArgs: { bytes: 9 } }, 'File is too large: 9 bytes'],
    ['zh-CN', { error: '文件太大：9 字节', errorKey: 'msg.parse.tooLarge', errorArgs: { bytes: 9 } }, '文件太大：9 字节'],
    ['en', { error: '文件有密码' }, 'File is password-protected'],
    ['en', { error: 'disk on fire' }, 'disk on fire'],
  ])('a failed file in %s gives its stored reason by key: %j', (lang, err, want) => {
    applyLanguage(lang);
    const html = render({ ...file, state: 'failed', ...err } as FileItem, []);
    expect(html).toContain(want);
    if (lang === 'en') expect(html).not.toMatch(/文件/u);
  });

  it('offers "edit note" only for a note, and shows names as text', () => {
    const evil = { ...file, name: '<img src=x onerror=alert(1)>', ext: 'txt', sourceId: 'notes' };
    const html = render(evil, []);
    expect(html).toContain('data-action="files.edit_note"');
    expect(html).not.toContain('<img');
    // the name may wrap at its separators (<wbr/>), its text stays escaped
    expect(html.replace(/<wbr\/>/g, '')).toContain('&lt;img src=x onerror=alert(1)&gt;.txt');
    expect(render(file, [])).not.toContain('files.edit_note');
  });
});

describe('file rows', () => {
  const base: RowProps = {
    t: (k, a) => t(k, a), lang: 'zh-CN', file, ticked: false, open: false, isNew: false, isNote: false, copies: [], locations: [], why: null, inSmart: false,
    onTick: () => {}, onOpen: () => {}, onLaunch: () => {}, onExclude: () => {},
  };

  it('treats a refreshed row with equal content as unchanged, and any real change as a change', () => {
    expect(sameRow(base, { ...base, file: { ...file }, copies: [], locations: [] })).toBe(true);
    expect(sameRow(base, { ...base, file: { ...file, state: 'semantic' } })).toBe(false);
    expect(sameRow(base, { ...base, ticked: true })).toBe(false);
    expect(sameRow(base, { ...base, copies: [{ id: 'c', fileId: 'f1', locationId: 'L', status: 'uploading', progress: 5 }] })).toBe(false);
    expect(sameRow(base, { ...base, why: { text: 'x', pinned: false } })).toBe(false);
    // of a storage location a row shows only what names it: its free space may move at rest
    const disk: Location = { id: 'L', kind: 'local', label: 'Disk', status: 'ok' };
    const withRoom = (gb: number) => ({ ...disk, freeGB: gb }) as Location;
    const at = { ...base, locations: [withRoom(12.5)] };
    expect(sameRow(at, { ...base, locations: [withRoom(12.1)] })).toBe(true);
    expect(sameRow(at, { ...base, locations: [{ ...disk, label: 'Archive' }] })).toBe(false);
    expect(sameRow(at, { ...base, locations: [{ ...disk, status: 'offline' }] })).toBe(false);
    expect(sameRow(at, { ...base, locations: [disk, { ...disk, id: 'M' }] })).toBe(false);
  });

  it('remembers row texts by key and arguments, one memory per language', () => {
    const asked: string[] = [];
    const counting = (lang: string) => (k: string, a?: Record<string, unknown>) => {
      asked.push(`${lang} ${k}`);
      return `${lang}:${k}:${JSON.stringify(a ?? null)}`;
    };
    const zh = counting('zh');
    const rt = rowTexts(zh);
    expect(rowTexts(zh)).toBe(rt);
    expect(rt('state.ago.day', { count: 3 })).toBe(zh('state.ago.day', { count: 3 }));
    asked.length = 0;
    expect(rt('state.ago.day', { count: 3 })).toBe('zh:state.ago.day:{"count":3}');
    expect(rt('state.ago.day', { count: 4 })).toBe('zh:state.ago.day:{"count":4}');
    expect(rt('state.file.keyword')).toBe('zh:state.file.keyword:null');
    expect(rt('state.file.keyword')).toBe('zh:state.file.keyword:null');
    expect(asked).toEqual(['zh state.ago.day', 'zh state.file.keyword']);
    const en = counting('en');
    expect(rowTexts(en)('state.file.keyword')).toBe('en:state.file.keyword:null');
    // a row drawn after a language switch shows the new language
    expect(wrap(<FileRow {...base} />)).toContain(t('state.file.keyword'));
    applyLanguage('en');
    const enT = (k: string, a: Record<string, unknown> = {}) => catalogue.t(k, { replace: a }) as string;
    expect(wrap(<FileRow {...base} t={enT} />)).toContain(enT('state.file.keyword'));
  });

  it('draws a hostile file name literally and the exclude button only inside a smart folder', () => {
    const evil = { ...file, name: '<img src=x onerror=alert(1)>', ext: 'txt' };
    const html = wrap(<FileRow {...base} file={evil} />);
    expect(html).not.toContain('<img');
    expect(html).not.toContain('smart.exclude');
    expect(wrap(<FileRow {...base} inSmart />)).toContain('data-action="smart.exclude"');
  });

  it.each([
    // scrollTop, view height, rows → drawn range (72 px rows, 10 rows of margin)
    [0, 720, 10_000, [0, 20]],
    [72 * 500, 720, 10_000, [490, 520]],
    [72 * 9_995, 720, 10_000, [9_985, 10_000]],
    [0, 720, 3, [0, 3]],
    [0, 0, 0, [0, 0]],
    [72 * 500, 720, 10, [10, 10]], // the list shrank while scrolled far down
  ])('windows scrollTop %i view %i of %i rows', (top, h, n, want) => {
    expect(fileRowsWindow(top, h, n)).toEqual(want);
  });

  it.each([
    // drawn now, scrollTop, view height, rows → drawn next (a new window has 10 rows of margin, 2 kept)
    ['nothing drawn yet', [0, 0], 0, 720, 10_000, [0, 20]],
    ['a scroll within the margin keeps the rows', [0, 20], 72 * 5, 720, 10_000, [0, 20]],
    ['a scroll near the end of the drawn rows moves the window', [0, 20], 72 * 9, 720, 10_000, [0, 29]],
    ['a scroll up past the kept rows moves it too', [100, 130], 72 * 101, 720, 10_000, [91, 121]],
    ['far down, still inside', [490, 520], 72 * 500, 720, 10_000, [490, 520]],
    ['the list shrank below the drawn rows', [490, 520], 72 * 500, 720, 10, [10, 10]],
    ['the list grew under a view at its end', [9_990, 10_000], 72 * 9_995, 720, 10_100, [9_985, 10_015]],
  ] as const)('after a scroll: %s', (_n, drawn, top, h, n, want) => {
    expect(nextFileRows(drawn, top, h, n)).toEqual(want);
  });
});

describe('smart folder helpers', () => {
  it.each([
    ['first up is impossible', ['A', 'B', 'C'], 'A', -1, null],
    ['first down swaps the first two', ['A', 'B', 'C'], 'A', 1, ['B', 'A', 'C']],
    ['last down is impossible', ['A', 'B'], 'B', 1, null],
    ['unknown id', ['A'], 'Z', 1, null],
  ] as const)('reorder: %s', (_n, ids, id, dir, want) => {
    expect(reorderIds(ids, id, dir)).toEqual(want);
  });

  it.each([
    ['zh-CN', '合'.repeat(30)],
    ['en', 'a'.repeat(30)],
    ['en', '😀'.repeat(30)],
  ])('copy name in %s stays within 30 characters', (lang, name) => {
    applyLanguage(lang);
    const out = copyName(name, t);
    expect(Array.from(out)).toHaveLength(30);
    expect(out.startsWith(name.slice(0, 2))).toBe(true);
  });

  it('keeps a short name whole in the copy form', () => {
    applyLanguage('en');
    expect(copyName('Tax', t)).toBe('Tax (copy)');
  });
});

describe('index details', () => {
  const ready: InfoState = { kind: 'ready', id: 'f1', state: 'queued', info: { searchChunks: 3 } };
  it.each([
    ['the same file and state', { id: 'f1', state: 'queued' }, true],
    ['the file moved on to another state', { id: 'f1', state: 'keyword' }, false],
    ['another file', { id: 'f2', state: 'queued' }, false],
  ])('shows the reply for %s: %s', (_n, f, shown) => {
    expect(infoFor(ready, f) !== null).toBe(shown);
    expect(infoFor({ kind: 'loading' }, f)).toBeNull();
  });

  it.each([
    ['en', { needsOcr: true, state: 'semantic' }, 'Needs OCR; file status: Searchable by meaning'],
    ['zh-CN', { needsOcr: true, state: 'semantic' }, '需要 OCR；文件状态：可按意思搜索'],
    ['en', { needsOcr: false, state: 'keyword' }, 'Not marked as a scan'],
    ['zh-CN', {}, '未标记为扫描件'],
  ])('the OCR line in %s for %j', (lang, over, want) => {
    applyLanguage(lang);
    appStore.setState({ snap, mode: 'advanced' });
    const html = wrap(<FileDetailPane file={{ ...file, ...over }} copies={[]} onSave={() => {}} />);
    expect(html).toMatch(new RegExp(`<dt>OCR</dt><dd>${want}</dd>`));
    appStore.setState({ mode: 'simple' });
  });

  it('appears only in advanced mode, loading first', () => {
    appStore.setState({ snap, mode: 'advanced' });
    const html = wrap(<FileDetailPane file={file} copies={[]} onSave={() => {}} />);
    expect(html).toContain('data-testid="file-index-info"');
    expect(html).toContain(t('ixinfo.loading'));
    appStore.setState({ mode: 'simple' });
    expect(wrap(<FileDetailPane file={file} copies={[]} onSave={() => {}} />)).not.toContain('file-index-info');
  });
});
