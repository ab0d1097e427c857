import { afterEach, describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { DropLayer } from '../../src/features/drop/DropLayer';
import { dropStore } from '../../src/features/drop/dropStore';
import type { DropItem } from '../../src/features/drop/groups';

function render(items: DropItem[]): string {
  dropStore.getState().open(items);
  return renderToStaticMarkup(
    <I18nextProvider i18n={catalogue}>
      <DropLayer enabled />
    </I18nextProvider>,
  );
}

const src = { id: 's1', label: 'Docs', same: false };

afterEach(() => {
  dropStore.getState().close();
  applyLanguage('zh-CN');
});

describe('drop dialog', () => {
  it('shows only the indexed section and one OK button when every file is already in', () => {
    applyLanguage('en');
    const html = render([
      { path: '/d/a.pdf', name: 'a.pdf', kind: 'file', ext: 'pdf', supported: true, source: src, fileId: 'f1', parent: '/d' },
    ]);
    expect(html).toContain('data-group="indexed"');
    expect(html).not.toContain('data-group="folders"');
    expect(html).toContain('data-action="v2.drop.cancel"');
    expect(html).toContain('>OK</button>'); // "v2.drop.ok": it only closes
    expect(html).not.toContain('data-action="v2.drop.confirm"');
  });

  it('proposes a whole drive unticked with its warning, an ordinary folder ticked, and counts the ticks', () => {
    applyLanguage('en');
    const html = render([
      { path: '/', name: '', kind: 'folder' },
      { path: '/home/ann/Documents', name: 'Documents', kind: 'folder' },
    ]);
    expect(html).toContain('<b><span class="wname">/</span></b>');
    expect(html).toContain('/ is a whole drive');
    expect(html.match(/type="checkbox" checked=""/g)?.length).toBe(1);
    expect(html).toContain('Add 1 folder');
  });

  it('proposes the home folder unticked with its note wherever it lies', () => {
    applyLanguage('en');
    const html = render([{ path: '/srv/people/ann', name: 'ann', kind: 'folder', home: true }]);
    expect(html).toContain('/srv/people/ann is a home folder');
    expect(html).not.toContain('checked=""');
  });

  it('names the parent folder of dropped files, unticked, and lists what is not added', () => {
    applyLanguage('zh-CN');
    const html = render([
      { path: '/n/x.txt', name: 'x.txt', kind: 'file', ext: 'txt', supported: true, parent: '/n' },
      { path: '/n/y.md', name: 'y.md', kind: 'file', ext: 'md', supported: true, parent: '/n' },
      { path: '/n/old.doc', name: 'old.doc', kind: 'file', ext: 'doc', supported: false, legacy: true, parent: '/n' },
      { path: '/n/raw', name: 'raw', kind: 'file', ext: '', supported: false, parent: '/n' },
      { path: '/gone', name: 'gone', kind: 'missing' },
    ]);
    expect(html).toContain('data-row="p:/n"');
    expect(html).not.toMatch(/data-row="p:\/n"><input type="checkbox" checked/);
    expect(html).toContain('/n · 拖进来的 2 个文件在这里：x.txt、y.md'); // the folder, the count and the names
    for (const key of ['v2.drop.legacyNote', 'v2.drop.unsupportedNoExt', 'v2.drop.missingNote']) {
      expect(html).toContain(catalogue.t(key) as string);
    }
    expect(html).toContain('disabled=""'); // nothing ticked: the confirm button waits
  });

  it('renders a file name that looks like markup as text', () => {
    const html = render([
      { path: '/n/<img src=x onerror=alert(1)>.txt', name: '<img src=x onerror=alert(1)>.txt', kind: 'file', ext: 'txt', supported: true, source: src, fileId: 'f9', parent: '/n' },
    ]);
    expect(html.replace(/<wbr\/>/g, '')).toContain('&lt;img src=x onerror=alert(1)&gt;.txt');
    expect(html).not.toContain('<img');
  });
});
