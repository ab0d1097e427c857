import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { createElement } from 'react';
import { I18nextProvider } from 'react-i18next';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { appStore } from '../../src/store/appStore';
import {
  chooseTime, clampDays, clipName, currentRule, dateField, dayBound, extGroupOn, initEditor, optionDays, PreviewScheduler,
  saveStep, toggleExtGroup, type EditorInit,
} from '../../src/features/smart/editorModel';
import { SmartFolderEditor } from '../../src/features/smart/SmartFolderEditor';
import { EMPTY_RULE, type Rule } from '../../src/features/smart/smartText';

const t = (k: string, a: Record<string, unknown> = {}) =>
  catalogue.t(k, typeof a.count === 'number' ? { replace: a, count: a.count } : { replace: a }) as string;

afterEach(() => {
  applyLanguage('zh-CN');
  appStore.setState({ snap: undefined });
  vi.useRealTimers();
});

const rule = (over: Partial<Rule>) => ({ ...EMPTY_RULE, ...over });

describe('editor fields', () => {
  it.each([
    ['0', 1], ['-5', 1], ['', 1], ['abc', 1], ['9999', 3650], ['14', 14], ['3650', 3650], ['2.7', 2],
  ])('days typed %j store %d', (typed, want) => {
    expect(clampDays(typed)).toBe(want);
  });

  it('sets a time option afresh: "added_days" again after 14 days is 7', () => {
    const fourteen = { kind: 'added_days', days: 14 };
    expect(optionDays('added_days', fourteen)).toBe(14);
    expect(optionDays('modified_days', fourteen)).toBe(30);
    expect(chooseTime('added_days')).toEqual({ kind: 'added_days', days: 7 });
    expect(chooseTime('modified_days')).toEqual({ kind: 'modified_days', days: 30 });
    expect(chooseTime('range')).toEqual({ kind: 'range' });
    expect(chooseTime(null)).toBeNull();
  });

  it.each([
    ['30 characters are kept', 'a'.repeat(30), 30],
    ['the 31st is refused', 'a'.repeat(31), 30],
    ['emoji count once', '😀'.repeat(31), 30],
    ['Chinese counts once', '合'.repeat(29) + '同', 30],
  ])('name: %s', (_n, typed, codePoints) => {
    const kept = clipName(typed);
    expect(Array.from(kept)).toHaveLength(codePoints);
    expect(typed.startsWith(kept)).toBe(true);
  });

  it('turns a type chip on when all its extensions are there, and off taking all of them', () => {
    const text = 4; // text / Markdown
    expect(extGroupOn(['txt', 'md'], text)).toBe(false);
    const on = toggleExtGroup(['pdf', 'md'], text);
    expect(on).toEqual(['pdf', 'md', 'txt', 'markdown']);
    expect(extGroupOn(on, text)).toBe(true);
    expect(toggleExtGroup(on, text)).toEqual(['pdf']);
  });

  it('stores a picked range as the local start of From and the last moment of To; clearing stores 0', () => {
    const from = dayBound('2026-03-05', false);
    const to = dayBound('2026-03-05', true);
    expect(new Date(from).getHours()).toBe(0);
    expect(to - from).toBe(24 * 3600 * 1000 - 1);
    expect(dayBound('', true)).toBe(0);
    expect(dateField(to)).toBe('2026-03-05');
    expect(dateField(0)).toBe('');
  });
});

describe('saving', () => {
  const folders = [{ id: 'f1', name: '合同' }, { id: 'f2', name: '最近 7 天新加入' }, { id: 'f3', name: '报价' }];
  const edit: EditorInit = { id: 'f1', name: '合同', color: 'blue', rule: rule({ words: ['合同'] }) };
  const fresh: EditorInit = { name: '', color: 'blue', rule: EMPTY_RULE };

  it.each([
    ['an empty name', fresh, { name: '  ', words: '合同' }, { error: '请给智能文件夹起个名字' }],
    ['only exclusions', fresh, { name: '新', exclude: '草稿' }, { error: '至少设一个条件：有这些词、文件类型、来源文件夹或时间' }],
    ['a name another folder has', fresh, { name: ' 报价 ', words: 'x' }, { error: '已经有一个叫「报价」的智能文件夹了，换个名字吧' }],
    ['the preset folder\'s shown name', fresh, { name: '最近 7 天新加入', words: 'x' }, { error: '已经有一个叫「最近 7 天新加入」的智能文件夹了，换个名字吧' }],
    ['renaming to another folder\'s name', edit, { name: '报价' }, { error: '已经有一个叫「报价」的智能文件夹了，换个名字吧' }],
  ])('refuses %s and sends nothing', (_n, init, patch, want) => {
    expect(saveStep({ ...initEditor(init), ...patch }, init, folders, t)).toEqual(want);
  });

  it('keeps its own name, whatever the spaces, and sends no name', () => {
    const step = saveStep({ ...initEditor(edit), name: '  合同 ', words: '合同 协议' }, edit, folders, t);
    expect(step).toEqual({ cmd: 'smart.update', args: { id: 'f1', color: 'blue', rule: rule({ words: ['合同', '协议'] }) } });
  });

  it('sends a new name as typed, and a new folder with name, colour and rule', () => {
    expect(saveStep({ ...initEditor(edit), name: '合同2 ' }, edit, folders, t))
      .toMatchObject({ cmd: 'smart.update', args: { id: 'f1', name: '合同2 ' } });
    expect(saveStep({ ...initEditor(fresh), name: '发票', color: 'red', exts: ['pdf'] }, fresh, folders, t))
      .toEqual({ cmd: 'smart.create', args: { name: '发票', color: 'red', rule: rule({ exts: ['pdf'] }) } });
  });
});

describe('live preview', () => {
  it('asks once, for the last words, when three arrive within 300 ms; nothing for no condition; late answers dropped', async () => {
    vi.useFakeTimers();
    const asked: Rule[] = [];
    const shown: unknown[] = [];
    let answer: (v: { ok: true; data: unknown }) => void = () => {};
    const p = new PreviewScheduler((r) => {
      asked.push(r);
      return new Promise((res) => { answer = res; });
    }, (s) => shown.push(s));
    const typed = (words: string) => p.update(currentRule({ ...initEditor({ name: '', color: '', rule: null }), words }));
    typed('合同');
    vi.advanceTimersByTime(100);
    typed('合同 协议');
    vi.advanceTimersByTime(100);
    typed('合同 协议 报价');
    vi.advanceTimersByTime(299);
    expect(asked).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(asked.map((r) => r.words)).toEqual([['合同', '协议', '报价']]);
    typed('');
    expect(shown).toEqual([{ answer: null, error: '' }]);
    answer({ ok: true, data: { count: 9 } }); // for a rule no longer shown
    await Promise.resolve();
    await Promise.resolve();
    expect(shown).toHaveLength(1);
    vi.advanceTimersByTime(1000);
    expect(asked).toHaveLength(1);
  });
});

describe('editor dialog', () => {
  it('draws names and labels as text and the empty preview without a condition', () => {
    appStore.setState({ snap: { smart: [], sources: [{ id: 's1', label: '<b>x</b>' }] } as never });
    applyLanguage('zh-CN');
    const html = renderToStaticMarkup(createElement(I18nextProvider, { i18n: catalogue }, createElement(SmartFolderEditor, {
      initial: { name: '<img src=x onerror=alert(1)>', color: 'teal', rule: { exclude: ['草稿'] } }, onClose: () => {},
    })));
    expect(html).not.toContain('<img src=x');
    expect(html).toContain('&lt;b&gt;x&lt;/b&gt;');
    expect(html).toContain(t('smart.ed.pvEmpty'));
    expect(html).toContain('新建智能文件夹');
  });
});
