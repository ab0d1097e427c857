import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import type { ReactElement } from 'react';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { copyLocations, copyRow, preselectLocation, type StorageLocation } from '../../src/features/mail/copies';
import { MailCopyRow, MailSaveTasksBody, SaveCopyDialog } from '../../src/features/mail/MailCopies';
import type { MailCopyView, MailIndexStateView } from '../../src/features/mail/mailIndex';

function render(el: ReactElement): string {
  applyLanguage('zh-CN');
  return renderToStaticMarkup(<I18nextProvider i18n={catalogue}>{el}</I18nextProvider>);
}

const copy = (status: string, o: Partial<MailCopyView> = {}): MailCopyView => ({
  id: `c-${status}`, sourceId: 's1', locationId: 'L1', status, progress: 40, completedParts: ['原邮件'], pendingParts: ['附件'], destPath: null, error: null, ...o,
});

describe('copy rows', () => {
  it.each([
    ['queued', {}, 'mailb.copyRow.progress', false, true, false],
    ['running', {}, 'mailb.copyRow.progress', false, true, false],
    ['complete', {}, 'mailb.copyRow.verified', true, false, false],
    ['partial_failed', {}, 'mailb.copyRow.incomplete', false, false, true],
    ['failed', {}, 'mailb.copyRow.incomplete', false, false, true],
    ['cancelled', {}, 'mailb.copyRow.cancelled', false, false, true],
    ['historical', { progress: 100 }, 'mailb.copyRow.historical', true, false, false],
    ['historical', { progress: 100, completedParts: [] }, 'mailb.copyRow.historical', false, false, false],
    ['historical', { progress: 99 }, 'mailb.copyRow.historical', false, false, false],
    ['someday', {}, 'mailb.copyRow.incomplete', false, false, false],
  ])('%s %j', (status, o, textKey, open, cancel, retry) => {
    expect(copyRow(copy(status, o))).toEqual({ textKey, open, cancel, retry });
  });

  it('shows the progress, a missing location and the reason as received', () => {
    const html = render(<MailCopyRow copy={copy('failed', { locationId: 'gone', error: '<b>盘满了</b>', completedParts: [] })} locations={[]}
      onCancel={() => {}} onRetry={() => {}} onOpen={() => {}} />);
    expect(html).toContain('已登记位置未返回');
    expect(html).toContain('&lt;b&gt;盘满了&lt;/b&gt;');
    expect(html).toContain('尚无');
    expect(html).toContain('data-action="mailb.retry_favorite"');
    expect(html).not.toContain('data-action="mailb.open_copy"');
  });
});

describe('save dialog', () => {
  const loc = (id: string, status: string, isDefault = false, kind = 'local'): StorageLocation => ({ id, label: id, kind, status, isDefault });
  it.each([
    ['second usable is the default', [loc('a', 'ok'), loc('b', 'ok', true)], 'b'],
    ['default offline', [loc('a', 'offline', true), loc('b', 'ok')], 'b'],
    ['only offline', [loc('a', 'offline'), loc('b', 'gone')], null],
    ['none', [], null],
  ])('%s', (_n, locations, want) => {
    expect(preselectLocation(locations)).toBe(want);
  });
  it('offers only this PC and removable drives', () => {
    expect(copyLocations([loc('a', 'ok'), loc('n', 'ok', false, 'nas'), loc('r', 'ok', false, 'removable')]).map((l) => l.id)).toEqual(['a', 'r']);
    expect(copyLocations(undefined)).toEqual([]);
  });
  it('disables every choice and the confirm with only offline locations', () => {
    const source = { id: 's1', accountId: 'a', subject: '合同', fromAddr: 'f@x', at: 1, legacySavedPath: null, deleted: false, connected: true, originalAvailable: false };
    const html = render(<SaveCopyDialog source={source} locations={[loc('a', 'offline')]} onClose={() => {}} onCreated={() => {}} />);
    expect(html).toMatch(/<button[^>]*class="mloc"[^>]*disabled=""/);
    expect(html).toMatch(/<button[^>]*disabled=""[^>]*data-action="mailb.favorite"/);
    expect(html).toContain('未插入');
  });
});

describe('save tasks card', () => {
  const state = (copies: MailCopyView[], total = 1): MailIndexStateView => ({
    mode: 'index_only', sources: [], targets: [], copies, total,
    summary: { sources: 0, targets: 0, searchable: 0, needsOcr: 0, copies: 0, totalCopies: 0 },
  });
  it('lists only unfinished copies and is found by its test id', () => {
    const html = render(<MailSaveTasksBody state={state([copy('complete'), copy('running'), copy('historical')])} loading={false} error={null} offset={0} setOffset={() => {}} />);
    expect(html).toContain('data-testid="mailb-tasks"');
    expect((html.match(/data-copy=/g) ?? []).length).toBe(1);
    expect(render(<MailSaveTasksBody state={state([copy('complete')])} loading={false} error={null} offset={0} setOffset={() => {}} />))
      .toContain('没有进行中、失败或已取消的邮件收藏任务。');
  });
});
