import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import type { ReactElement } from 'react';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import {
  engineTextKey, highlightPieces, MailHitPreviewBody, MailIndexCardBody, MailIndexHomeBody, MailPolicyBody, type MailHit,
} from '../../src/features/mail/MailIndexCards';
import type { MailIndexStateView } from '../../src/features/mail/mailIndex';

function render(lang: 'zh-CN' | 'en', el: ReactElement): string {
  applyLanguage(lang);
  return renderToStaticMarkup(<I18nextProvider i18n={catalogue}>{el}</I18nextProvider>);
}

const empty: MailIndexStateView = {
  mode: 'index_only', sources: [], targets: [], copies: [], total: 0,
  summary: { sources: 0, targets: 0, searchable: 0, needsOcr: 0, copies: 0, totalCopies: 0 },
};
const src = { id: 's1', accountId: 'a1', subject: '<img src=x onerror=alert(1)>', fromAddr: 'f@x', at: 1, legacySavedPath: null, deleted: false, connected: false, originalAvailable: true };
const full: MailIndexStateView = {
  ...empty,
  sources: [src],
  targets: [
    { id: 't1', sourceId: 's1', kind: 'body', partId: 'b', label: '邮件正文', ext: '', state: 'keyword', error: null, pages: 1, preview: null },
    { id: 't2', sourceId: 's1', kind: 'attachment', partId: '2', label: '报价.pdf', ext: 'pdf', state: 'needs_ocr', error: null, pages: 0, preview: null },
    { id: 't3', sourceId: 's1', kind: 'attachment', partId: '3', label: 'x.txt', ext: 'txt', state: 'deleted', error: null, pages: 0, preview: null },
  ],
  summary: { sources: 1, targets: 2, searchable: 1, needsOcr: 1, copies: 0, totalCopies: 0 },
};

describe('mail index home card', () => {
  it('shows four zeros and a disabled view link for an empty index', () => {
    const html = render('zh-CN', <MailIndexHomeBody state={empty} loading={false} error={null} />);
    expect((html.match(/<b>0<\/b>/g) ?? []).length).toBe(4);
    expect(html).toMatch(/<button[^>]*disabled=""[^>]*data-action="mailb.open_detail"/);
    expect(html).toContain('查看邮件对象');
  });
  it('shows the status block until a state arrives', () => {
    expect(render('zh-CN', <MailIndexHomeBody state={null} loading={true} error={null} />)).toContain('正在读取邮件 B 状态…');
    expect(render('zh-CN', <MailIndexHomeBody state={null} loading={false} error="邮件 B 后台返回的状态不完整。请刷新后重试。" />))
      .toContain('role="status"');
  });
});

describe('mail index card', () => {
  it('lists each source with its live targets and status, the subject as text', () => {
    const html = render('zh-CN', <MailIndexCardBody state={full} loading={false} error={null} reload={() => {}} />);
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;');
    expect(html).toContain(' · 2 个索引目标');
    expect(html).toContain('仅索引');
  });
});

describe('policy card', () => {
  it.each([
    [{ status: 'not_installed' }, 'mailb.set.engNotInstalled'],
    [{ status: 'not_installed', error: 'x' }, 'mailb.set.engUnavailable'],
    [{ status: 'ready', error: 'x' }, 'mailb.set.engReady'],
    [{ status: 'installing' }, 'mailb.set.engInstalling'],
    [undefined, 'mailb.set.engNotInstalled'],
  ])('engine %j', (e, key) => {
    expect(engineTextKey(e)).toBe(key);
  });
  it('counts mail sources, not folders, with plural forms in English', () => {
    const body = (lang: 'en' | 'zh-CN', sources: number) => render(lang,
      <MailPolicyBody state={{ ...full, summary: { ...full.summary, sources } }} loading={false} error={null} engine={{ status: 'ready' }} ai={false} />);
    expect(body('en', 1)).toContain('>1 source, 1 searchable, 0 full copies.');
    expect(body('en', 3)).toContain('>3 sources, 1 searchable, 0 full copies.');
    expect(body('zh-CN', 3)).toContain('>3 个来源、1 个可搜索、0 份完整副本。');
  });
});

describe('MailHighlightedText', () => {
  it.each([
    ['付款【违约金】条款', [['付款', false], ['违约金', true], ['条款', false]]],
    ['没有括号', [['没有括号', false]]],
    ['【a】b【c】', [['a', true], ['b', false], ['c', true]]],
  ])('%j', (text, want) => {
    expect(highlightPieces(text).map((p) => [p.text, p.marked])).toEqual(want);
  });
});

describe('mail hit preview', () => {
  const hit: MailHit = {
    name: '邮件附件：报价（终版）.pdf（合同）', context: '见【违约金】',
    mail: { sourceId: 's1', targetId: 't2', kind: 'attachment', accountId: 'a1', originalAvailable: true },
  };
  it('names an attachment hit in English and hides find-original for a disconnected source', () => {
    const html = render('en', <MailHitPreviewBody hit={hit} state={full} loading={false} error={null} onClose={() => {}} />);
    expect(html).toContain('<b>Email attachment index: 报价（终版）.pdf (合同)</b>');
    expect(html).toContain('<mark>违约金</mark>');
    expect(html).not.toContain('data-action="mailb.open_original"');
    const connected = { ...full, sources: [{ ...src, connected: true }] };
    expect(render('en', <MailHitPreviewBody hit={hit} state={connected} loading={false} error={null} onClose={() => {}} />))
      .toContain('data-action="mailb.open_original"');
  });
});
