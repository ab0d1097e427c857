import { beforeEach, describe, expect, it, vi } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { MemoryStorage, installStorages } from './memoryStorage';

type Snap = Record<string, unknown>;

/** Loads the page modules afresh, with the AI-features flag as stored, and renders an area. */
async function renderArea(area: 'CollectArea' | 'OrganizeArea' | 'UseArea' | 'AdminArea', snap: Snap, opts: { ai?: boolean; mode?: string } = {}) {
  vi.resetModules();
  const local = new MemoryStorage();
  if (opts.ai === false) local.setItem('qv.feature.ai', 'off');
  if (opts.mode) local.setItem('qv.mode', opts.mode);
  local.setItem('qv.lang', 'zh-CN');
  installStorages(local);
  const { I18nextProvider } = await import('react-i18next');
  const { catalogue } = await import('../../src/i18n/catalogue');
  const { appStore } = await import('../../src/store/appStore');
  const mod = await import(`../../src/features/areas/${area}.tsx`);
  appStore.setState({ snap });
  const Area = mod[area];
  const html = renderToStaticMarkup(
    <I18nextProvider i18n={catalogue}>
      <Area />
    </I18nextProvider>,
  );
  return { html, t: (k: string, a?: Record<string, unknown>) => catalogue.t(k, { replace: a ?? {} }) as string };
}

const base: Snap = {
  firstRun: false,
  engine: { status: 'not_installed' },
  fileSummary: { total: 4, keyword: 1, semantic: 1, needsOcr: 1, failed: 1 },
  sources: [{ id: 's1', label: '文档', status: 'ok' }],
  recentFiles: [
    { id: 'f1', sourceId: 's1', name: '合同', ext: 'pdf', state: 'keyword', sizeKB: 1536, modifiedAt: 3 },
    { id: 'f2', sourceId: 'gone', name: 'scan', ext: 'png', state: 'needs_ocr', sizeKB: 1024, modifiedAt: 2 },
  ],
  llm: { provider: 'none' },
  synonyms: { on: true, groups: [{ id: 'g' }] },
  smart: [],
  storages: [],
  copySummary: { total: 0 },
};

// Each case loads the page's modules afresh (the AI-features flag is read at
// load), which takes seconds on a busy machine: a generous bound, not a timing.
vi.setConfig({ testTimeout: 60_000 });

beforeEach(() => {
  installStorages();
});

describe('collect area', () => {
  it('with the AI features on shows the OCR tool and the engine card with its install button', async () => {
    const { html, t } = await renderArea('CollectArea', base);
    expect(html).toContain(t('v2.collect.ocr'));
    expect(html).toContain('data-action="v2.install_engine"');
    expect(html).toContain(t('v2.collect.cardScansSubEngine'));
    expect(html).toContain('已收好 50%');
    expect(html).toContain('1.5 MB');
  });

  it('with the AI features off hides the OCR tool and the engine card', async () => {
    const { html, t } = await renderArea('CollectArea', base, { ai: false });
    expect(html).not.toContain(t('v2.collect.ocr'));
    expect(html).not.toContain('data-action="v2.install_engine"');
    expect(html).toContain(t('v2.collect.cardScansSubNoAi'));
  });

  it('with no files shows 0 % and the empty text of the done tab', async () => {
    const { html, t } = await renderArea('CollectArea', { ...base, fileSummary: {}, recentFiles: [] });
    expect(html).toContain('已收好 0%');
    expect(html).toContain(t('v2.collect.boxEmpty.done'));
  });
});

describe('library state under the gauge', () => {
  const done = { total: 4, keyword: 3, failed: 1 };
  const scans = { total: 20, keyword: 2, needsOcr: 18 };
  const cases: [string, Snap, string, { ai?: boolean }?][] = [
    ['a source scanning', { sources: [{ id: 's1', label: '文档', status: 'scanning' }] }, 'v2.rail.scanning'],
    ['files still waiting to be read', { fileSummary: { total: 2553, keyword: 392, queued: 2141 } }, 'v2.rail.indexing'],
    ['a running task', { tasks: [{ id: 't', kind: 'parse', status: 'running' }] }, 'v2.rail.indexing'],
    ['paused with files waiting', { paused: true, fileSummary: { total: 3, queued: 3 } }, 'v2.dock.paused'],
    ['nothing left to do', { fileSummary: done }, 'v2.rail.upToDate'],
    ['scans waiting for their text while the engine is ready', { fileSummary: scans, engine: { status: 'ready' } }, 'v2.rail.indexing'],
    ['scans waiting for an engine not installed', { fileSummary: scans }, 'shell.chip.aiMissing'],
    ['scans with the AI features off: name search is all there is', { fileSummary: scans }, 'v2.rail.upToDate', { ai: false }],
  ];
  it.each(cases)('%s', async (_name, over, key, opts) => {
    const { html, t } = await renderArea('CollectArea', { ...base, ...over }, opts);
    expect(html).toContain(`<div class="nrail-sub">${t(key)}</div>`);
  });

  it('counts the searchable files, not all files, on the documents card', async () => {
    const { html } = await renderArea('CollectArea', { ...base, fileSummary: { total: 2553, keyword: 300, semantic: 92, queued: 2161 } });
    expect(html).toContain('392 个可以搜索');
    expect(html).not.toContain('2,553 个可以搜索');
  });
});

describe('organize area', () => {
  it('writes the count of new files in a smart folder with number grouping', async () => {
    const { html } = await renderArea('OrganizeArea', { ...base, smart: [{ id: 'sf', name: '合同', count: 2451, newCount: 2451 }] });
    expect(html).toContain('新加入 2,451 个');
    expect(html).toContain('2,451</span>');
  });

  it('offers no tile whose dialog is still empty, and the synonym tile counts groups', async () => {
    const { html, t } = await renderArea('OrganizeArea', base);
    const dialogs = await import('../../src/features/placeholders');
    for (const [key, dialog] of [['v2.organize.suggest', dialogs.SortSuggestionsDialog], ['v2.organize.newSmart', dialogs.SmartFolderEditor],
      ['v2.organize.dup', dialogs.DuplicatesDialog]] as const) {
      expect(html.includes(t(key))).toBe(!dialogs.isPlaceholder(dialog));
    }
    expect(html).toContain(t('v2.organize.syn'));
    expect(html).toContain(t('v2.organize.smartEmpty'));
  });
});

describe('use area', () => {
  it('without a provider leads the answer card to the settings and shows compare, not summary', async () => {
    const { html, t } = await renderArea('UseArea', base);
    expect(html).toContain(t('v2.use.answerOff'));
    expect(html).toContain(t('v2.use.compare'));
    expect(html).not.toContain('data-action="v2.card.summary"');
    // the engine is not ready: examples come from the search texts, three of them
    const examples = (t('search.examples') as string).split('|');
    expect(examples.length).toBe(5);
    for (const ex of examples.slice(0, 3)) expect(html).toContain(`>${ex}</button>`);
    expect(html).not.toContain(`>${examples[3]}</button>`);
  });
});

describe('LLM service card', () => {
  const cases: [string, Snap, string][] = [
    ['no provider', { provider: 'none' }, 'v2.rail.llmOff'],
    ['a provider never tested', { provider: 'deepseek' }, 'v2.rail.llmSetUp'],
    ['a failed connection test', { provider: 'deepseek', test: 'error', testMsg: '连不上' }, 'v2.rail.llmFailed'],
    ['a passed connection test', { provider: 'deepseek', test: 'ok' }, 'v2.rail.llmOn'],
  ];
  it.each(cases)('%s', async (_name, llm, key) => {
    const { html, t } = await renderArea('UseArea', { ...base, llm });
    expect(html).toContain(t(key));
    for (const other of cases.map((c) => c[2]).filter((k) => k !== key)) expect(html).not.toContain(`>${t(other)}<`);
  });
});

describe('admin area', () => {
  it('renders nothing in simple mode and the rebuild card in advanced mode', async () => {
    expect((await renderArea('AdminArea', base)).html).toBe('');
    const { html, t } = await renderArea('AdminArea', base, { mode: 'advanced' });
    expect(html).toContain(t('adv.reindex.title'));
    expect(html).toContain('data-action="adv.reindex.start"');
    expect(html.match(/data-action="v2.admin_item"/g)?.length).toBe(10);
  });
});
