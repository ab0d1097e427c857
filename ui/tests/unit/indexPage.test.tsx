import { afterEach, describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { appStore } from '../../src/store/appStore';
import { addFolder, IndexPage, rulesLines } from '../../src/features/index/IndexPage';
import { sourceFigures, type IndexSource } from '../../src/features/index/indexFigures';

const t = (k: string, a: Record<string, unknown> = {}) => catalogue.t(k, { replace: a }) as string;

afterEach(() => {
  applyLanguage('zh-CN');
  appStore.setState({ snap: undefined, ctx: undefined });
});

describe('source figures', () => {
  it.each([
    ['scanning, total 0, 250 found → full bar', { status: 'scanning', total: 0, discovered: 250 }, 100],
    ['all files old-format → empty bar', { status: 'ok', fileSummary: { total: 4, legacy: 4 } }, 0],
    ['no summary → 0', { status: 'ok' }, 0],
    ['half searchable, old ones left out', { status: 'ok', fileSummary: { total: 12, keyword: 4, semantic: 1, legacy: 2 } }, 50],
  ])('%s', (_n, s, pct) => {
    expect(sourceFigures({ id: 's', ...s } as IndexSource).percent).toBe(pct);
  });
});

describe('index page', () => {
  it('lists nothing skipped as a bare "。" and absent system skipping as on', () => {
    expect(rulesLines({ skipSystem: false }, t).skip).toBe('。');
    expect(rulesLines({}, t).skip).toBe(`${t('index.rules.system')}。`);
  });

  it.each([
    ['a picked folder is added', '/home/u/Docs', ['/home/u/Docs']],
    ['a cancelled picker adds nothing', null, []],
  ])('%s', async (_n, picked, want) => {
    const sent: unknown[] = [];
    await addFolder(async () => picked, async (path) => { sent.push(path); });
    expect(sent).toEqual(want);
  });

  it('shows labels as text, counts per card, and the Drive switch only for a Drive folder', async () => {
    appStore.setState({
      mode: 'simple',
      ctx: { detail: '展开来源 /home/u/B' },
      snap: { sources: [
        { id: 'a', label: '<b>A</b>', path: '/home/u/A', status: 'ok', fileSummary: { total: 2, keyword: 2 } },
        { id: 'b', label: 'B', path: '/home/u/B', status: 'ok', cloud: 'gdrive' },
      ], rules: {} },
    });
    const html = renderToStaticMarkup(<I18nextProvider i18n={catalogue}><IndexPage /></I18nextProvider>);
    expect(html.match(/data-action="index.cloud_body"/g)).toHaveLength(1);
    expect(html).toContain('&lt;b&gt;A&lt;/b&gt;');
    expect(html.match(/data-action="index.remove"/g)).toHaveLength(2);
    expect(html).toContain(t('index.stat.main', { n: 2, m: 2 }));
  });

  it.each([
    ['a slow drive that answers says so', 'ok', true, true],
    ['an offline source says only that it is offline', 'offline', true, false],
    ['a drive not known slow says nothing of it', 'ok', false, false],
  ])('%s', (_n, status, slow, shown) => {
    for (const lang of ['zh-CN', 'en']) {
      applyLanguage(lang);
      appStore.setState({ mode: 'simple', snap: { sources: [{ id: 'a', label: 'A', path: '/nas/A', status, slow }], rules: {} } });
      const html = renderToStaticMarkup(<I18nextProvider i18n={catalogue}><IndexPage /></I18nextProvider>);
      expect(t('index.stat.slow')).not.toBe('index.stat.slow');
      expect(html.includes(t('index.stat.slow'))).toBe(shown);
    }
  });
});
