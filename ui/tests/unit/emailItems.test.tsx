import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { MailObjectDetailBody, sameSourceRow } from '../../src/features/mail/EmailItems';
import type { MailCopyView, MailIndexStateView, MailSourceView, MailTargetView } from '../../src/features/mail/mailIndex';

const src = (o: Partial<MailSourceView> = {}): MailSourceView => ({
  id: 's1', accountId: 'a1', subject: '季度合同', fromAddr: 'boss@x.cn', at: 0, legacySavedPath: null, deleted: false, connected: true, originalAvailable: true, ...o,
});
const tgt = (state: string): MailTargetView => ({ id: `t-${state}`, sourceId: 's1', kind: 'attachment', partId: '2', label: '报价.pdf', ext: 'pdf', state, error: null, pages: 0, preview: null });
const cp = (status: string): MailCopyView => ({ id: `c-${status}`, sourceId: 's1', locationId: 'L1', status, progress: 100, completedParts: ['原邮件'], pendingParts: [], destPath: null, error: null });

function render(source: MailSourceView, targets: MailTargetView[], copies: MailCopyView[]): string {
  const state: MailIndexStateView = {
    mode: 'index_only', sources: [], targets: [], copies: [], total: 1,
    summary: { sources: 1, targets: 1, searchable: 1, needsOcr: 0, copies: 0, totalCopies: 0 },
    selected: { source, targets, copies },
  };
  applyLanguage('zh-CN');
  return renderToStaticMarkup(
    <I18nextProvider i18n={catalogue}>
      <MailObjectDetailBody sourceId="s1" state={state} loading={false} error={null} reload={() => {}}
        locations={[{ id: 'L1', label: '移动盘', kind: 'removable', status: 'ok' }]} />
    </I18nextProvider>,
  );
}

const disabled = (html: string, action: string) => new RegExp(`<button[^>]*disabled=""[^>]*data-action="${action}"`).test(html);
const has = (html: string, action: string) => html.includes(`data-action="${action}"`);

describe('mail object detail', () => {
  it('a deleted index: the tile says so, reindex and delete are disabled', () => {
    const html = render(src({ deleted: true }), [tgt('deleted')], []);
    expect(html).toContain('已主动删除');
    expect(html).toContain('data-status="deleted"');
    expect(disabled(html, 'mailb.reindex')).toBe(true);
    expect(disabled(html, 'mailb.delete_index')).toBe(true);
  });
  it('a disconnected account: the original tile and note say so and no find-original is offered', () => {
    const html = render(src({ connected: false }), [tgt('keyword')], []);
    expect(html).toContain('账户已断开');
    expect(html).toContain('账户已断开。现有索引和完整副本保持不变。');
    expect(has(html, 'mailb.open_original')).toBe(false);
    expect(disabled(html, 'mailb.delete_index')).toBe(false);
  });
  it.each([
    ['one complete copy', [cp('complete')], false, '用户已收藏', 'mailb.open_copy'],
    ['one failed copy', [cp('failed')], true, '默认不保存', 'mailb.retry_favorite'],
    ['no copy', [], true, '默认不保存', null],
  ])('%s', (_n, copies, save, tile, rowAction) => {
    const html = render(src(), [tgt('keyword')], copies);
    expect(has(html, 'mailb.favorite')).toBe(save);
    expect(html).toContain(tile);
    if (rowAction) expect(has(html, rowAction)).toBe(true);
  });
  it('a missing time and missing page count read as such', () => {
    const html = render(src(), [tgt('needs_ocr')], []);
    expect(html).toContain('时间未返回');
    expect(html).toContain('页数未返回');
  });
});

describe('email item rows', () => {
  it('redraw only when their source, status or choice changes', () => {
    const choose = () => {};
    const row = { source: src(), status: 'indexOnly', on: false, onChoose: choose };
    expect([
      sameSourceRow(row, { ...row, source: src() }),
      sameSourceRow(row, { ...row, source: src({ deleted: true }) }),
      sameSourceRow(row, { ...row, status: 'saved' }),
      sameSourceRow(row, { ...row, on: true }),
    ]).toEqual([true, false, false, false]);
  });
});
