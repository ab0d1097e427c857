import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { LIST_ROW_PX, listWindow, MailCardBody, MailListDialog, sameListRow } from '../../src/features/mail/TodayMailCard';
import { MailHistoryBody } from '../../src/features/mail/MailCheckHistory';
import { MailDetailDialog } from '../../src/features/mail/MailDetailDialog';
import { findOriginalToast, guardedRun } from '../../src/features/mail/pieces';
import type { MailCheckView, MailItemView, MailStatePayload } from '../../src/features/mail/mailState';
import type { ReactElement } from 'react';

const now = Date.now();

function render(lang: 'zh-CN' | 'en', el: ReactElement): string {
  applyLanguage(lang);
  return renderToStaticMarkup(<I18nextProvider i18n={catalogue}>{el}</I18nextProvider>);
}

function item(id: string, over: Partial<MailItemView> = {}): MailItemView {
  return {
    id, accountId: 'a1', at: now - 60_000, from: `${id}@x.cn`, fromName: `n-${id}`, to: 'me@x.cn', subject: `s-${id}`, level: 'high',
    reasons: [], summary: '', forwarded: false, attachments: [], originalAvailable: true, isNew: false, ...over,
  };
}

function state(over: Partial<MailStatePayload> = {}): MailStatePayload {
  return {
    accounts: [{ id: 'a1', kind: 'gmail', address: 'me@gmail.com', status: 'ok', lastCheck: now - 60_000 }],
    settings: { saveDir: '', interval: 30, autoDays: 3, manualDays: 7, vip: [] },
    items: [], checks: [], checking: false, ...over,
  };
}

const count = (html: string, needle: string) => html.split(needle).length - 1;

describe('today email card', () => {
  it('offers adding a mailbox when there is none', () => {
    const html = render('zh-CN', <MailCardBody state={state({ accounts: [] })} />);
    expect(html).toContain('data-action="mail.add_first"');
    expect(html).toContain('只读检查：不会把邮件标成已读');
    expect(html).not.toContain('data-action="mail.check_now"');
  });

  it('shows five important rows, high first, with the counts in bold', () => {
    const items = [
      ...['h1', 'h2', 'h3'].map((id, n) => item(id, { at: now - (n + 1) * 60_000 })),
      ...['m1', 'm2', 'm3', 'm4'].map((id) => item(id, { level: 'mid' })),
      item('low', { level: 'low', isNew: true }),
    ];
    const html = render('zh-CN', <MailCardBody state={state({ items })} />);
    expect(count(html, 'data-action="mail.open"')).toBe(5);
    expect(html.indexOf('data-mail="h1"')).toBeLessThan(html.indexOf('data-mail="h3"'));
    expect(html.indexOf('data-mail="h3"')).toBeLessThan(html.indexOf('data-mail="m1"'));
    expect(html).not.toContain('data-mail="low"');
    expect(html).toContain('新邮件 <b>1</b> 封，最近 3 天共 <b>8</b> 封，其中重要 <b>7</b> 封');
    expect(html).toContain('（高 3 · 中 4）');
  });

  it('names each failed account with its own retry button, all disabled while checking', () => {
    const accounts = [
      { id: 'a1', kind: 'qq', address: 'one@qq.com', status: 'error', err: '密码不对' },
      { id: 'a2', kind: '163', address: 'two@163.com', status: 'error', err: '连不上' },
    ];
    const html = render('zh-CN', <MailCardBody state={state({ accounts, checking: true })} />);
    expect(html).toContain('one@qq.com 上次检查没做完：密码不对');
    const retries = html.match(/<button[^>]*data-action="mail.retry_account"[^>]*>/g) ?? [];
    expect(retries.length).toBe(2);
    expect(retries.every((b) => b.includes('disabled=""'))).toBe(true);
    expect(html).toContain('最近 3 天没有重要邮件。');
  });

  it('shows a subject with markup literally', () => {
    const html = render('en', <MailCardBody state={state({ items: [item('x', { subject: '<img src=x onerror=alert(1)>' })] })} />);
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;');
    expect(html).not.toContain('<img');
  });
});

describe('mail detail', () => {
  it('hides the subject and body of security mail and offers no find-original', () => {
    const secure = item('code', {
      subject: '（安全类邮件，标题已隐藏）', summary: '安全类邮件，内容已隐藏。请到邮箱里查看。', reasons: ['安全类邮件，内容已隐藏'],
      originalAvailable: false,
    });
    const en = render('en', <MailDetailDialog item={secure} onClose={() => {}} />);
    expect(en).toContain('(Security email, subject hidden)');
    expect(en).toContain('Why: Security email, content hidden');
    expect(en).not.toContain('mail.open_original');
    const zh = render('zh-CN', <MailDetailDialog item={secure} onClose={() => {}} />);
    expect(zh).toContain('（安全类邮件，标题已隐藏）');
  });

  it('lists attachments with sizes, reasons joined, and the reveal button only with a saved folder', () => {
    const it1 = item('a', { attachments: [{ name: '<b>报价</b>.pdf', kb: 1536 }, { name: 'x.txt', kb: 1023 }], reasons: ['重要词：合同、发票', '你在邮箱里加了星标'] });
    const en = render('en', <MailDetailDialog item={it1} onClose={() => {}} />);
    expect(en.replace(/<wbr\/>/g, '')).toContain('&lt;b&gt;报价&lt;/b&gt;.pdf');
    expect(en).toContain('1.5 MB');
    expect(en).toContain('1023 KB');
    expect(en).toContain('Why: Important words: 合同, 发票; You starred it in your mailbox');
    expect(en).toContain('data-action="mail.open_original"');
    expect(en).not.toContain('data-action="mail.reveal"');
    expect(render('en', <MailDetailDialog item={{ ...it1, savedPath: '/tmp/old' }} onClose={() => {}} />)).toContain('data-action="mail.reveal"');
  });
});

describe('check history', () => {
  function check(n: number, over: Partial<MailCheckView> = {}): MailCheckView {
    return { id: `c${n}`, at: now - n * 60_000, accountId: 'a1', address: 'me@x.cn', manual: n % 2 === 0, days: 3, found: n, fresh: 1, saved: 0, ...over };
  }
  it.each([
    ['none', [], false, 0, '还没检查过。'],
    ['25 checks', Array.from({ length: 25 }, (_, n) => check(n)), false, 10, '最近 10 次'],
    ['checking', [check(1)], true, 1, '正在只读检查……'],
  ])('%s', (_n, checks, checking, rows, text) => {
    const html = render('zh-CN', <MailHistoryBody state={state({ checks, checking })} />);
    expect(count(html, 'data-check=')).toBe(rows);
    expect(html).toContain(text);
  });
  it('shows a failure with its advice and a retry button', () => {
    const html = render('zh-CN', <MailHistoryBody state={state({ checks: [check(1, { err: '连不上', fix: '检查网络' })] })} />);
    expect(html).toContain('没查成，连不上');
    expect(html).toContain('（怎么办：检查网络）');
    expect(html).toContain('data-action="mail.retry_account"');
  });
});

describe('one request at a time', () => {
  it('ignores a second click while the first request is out', async () => {
    const flag = { current: false };
    let calls = 0;
    let finish: () => void = () => {};
    const send = () => { calls += 1; return new Promise<string>((r) => { finish = () => r('x'); }); };
    const done: unknown[] = [];
    const first = guardedRun(flag, send, (v) => done.push(v));
    await guardedRun(flag, send, (v) => done.push(v));
    expect(calls).toBe(1);
    finish();
    await first;
    expect(done).toEqual(['x']);
    await guardedRun(flag, () => Promise.reject(new Error('x')), (v) => done.push(v));
    expect(flag.current).toBe(false);
    expect(calls).toBe(1);
  });

  it.each([
    ['opened', { ok: true as const, data: { opened: true } }, 'info', 'mail.orig.requested'],
    ['refused', { ok: false as const, msg: '打不开浏览器' }, 'warn', '打不开浏览器'],
    ['odd reply', { ok: true as const, data: { opened: false } }, 'warn', 'mail.orig.failed'],
  ])('find-original toast when %s', (_n, r, kind, text) => {
    expect(findOriginalToast(r, (k) => k)).toEqual({ kind, text });
  });
});

describe('mail list rows', () => {
  it('redraw only when their mail or its time label reads differently', () => {
    const open = () => {};
    const row = { item: item('a'), time: 'Today 9:05', onOpen: open };
    expect([
      sameListRow(row, { ...row, item: item('a') }),
      sameListRow(row, { ...row, item: item('a', { subject: 'other' }) }),
      sameListRow(row, { ...row, item: item('a', { savedPath: '/x' }) }),
      sameListRow(row, { ...row, time: 'Today 9:06' }),
      sameListRow(row, { ...row, onOpen: () => {} }),
    ]).toEqual([true, false, false, false, false]);
  });
});

describe('mail list window', () => {
  // rows of 32 px, 8 drawn beyond the view on each side
  it.each([
    ['top of a long list', 0, 320, 500, -1, [0, 18]],
    ['scrolled into the middle', 3200, 320, 500, -1, [92, 118]],
    ['part way into a row', 3210, 320, 500, -1, [92, 119]],
    ['near the end', 15900, 320, 500, -1, [488, 500]],
    ['list starting below the view', -1000, 320, 500, -1, [0, 0]],
    ['list starting low in the view', -200, 320, 500, -1, [0, 12]],
    ['short list', 0, 800, 5, -1, [0, 5]],
    ['empty list', 0, 800, 0, -1, [0, 0]],
    ['focused row far below', 0, 320, 500, 300, [0, 302]],
    ['focused row far above', 9600, 320, 500, 10, [9, 318]],
    ['focused last row', 15900, 320, 500, 499, [488, 500]],
    ['focus outside the list', 0, 320, 5, 9, [0, 5]],
  ])('%s', (_n, top, height, rows, focus, want) => {
    expect(LIST_ROW_PX).toBe(32);
    expect(listWindow(top, height, rows, focus)).toEqual(want);
  });

  it('draws a window of a long list, oldest first, with the rest kept as space', () => {
    const items = Array.from({ length: 500 }, (_, n) => item(`m${n}`, { at: now - (n + 1) * 60_000, level: n % 2 ? 'low' : 'high' }));
    const html = render('zh-CN', <MailListDialog state={state({ items })} onOpen={() => {}} onClose={() => {}} />);
    const drawn = count(html, 'data-action="mail.open"');
    expect(drawn).toBeGreaterThan(10);
    expect(drawn).toBeLessThan(60);
    expect(html).toContain('500 封');
    expect(html.indexOf('data-mail="m499"')).toBeLessThan(html.indexOf('data-mail="m498"'));
    expect(html).not.toContain('data-mail="m0"');
    const spaces = [...html.matchAll(/aria-hidden="true" style="height:(\d+)(?:px)?"/g)].map((m) => Number(m[1]));
    expect(spaces.length).toBe(4); // the empty forwarded list keeps its (empty) spaces
    expect(spaces[0] + spaces[1] + drawn * LIST_ROW_PX).toBe(500 * LIST_ROW_PX);
    expect(spaces.slice(2)).toEqual([0, 0]);
    expect(html).toContain('没有。');
  });
});
