import { afterEach, describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { appStore } from '../../src/store/appStore';
import { sizeText } from '../../src/helpers/size';
import { SaveCopiesDialog } from '../../src/features/save/SaveCopiesDialog';
import { alreadySaved, firstTicks, nowConnected, startCommands, totalKB, type SaveLocation } from '../../src/features/save/savePlan';

const locs: SaveLocation[] = [
  { id: 'disk', kind: 'local', status: 'ok', isDefault: true, label: 'Library', target: '/home/u/Library', freeGB: 120 },
  { id: 'usb', kind: 'removable', status: 'offline', isDefault: true, label: 'Stick' },
  { id: 'usb2', kind: 'removable', status: 'ok', isDefault: false, label: 'Disk 2', target: '/media/u/D2', freeGB: 5 },
  { id: 'gd', kind: 'gdrive', status: 'not_connected', label: 'Google Drive' },
];

afterEach(() => {
  applyLanguage('zh-CN');
  appStore.setState({ snap: undefined });
});

describe('save plan', () => {
  it.each([
    [[700, 400], '1.1 MB'],
    [[1024], '1024 KB'],
    [[], '0 KB'],
    [[-5, Number.NaN, 3], '3 KB'],
  ])('sizes %j read %s', (sizes, want) => {
    expect(sizeText(totalKB(sizes.map((sizeKB) => ({ sizeKB }))), false, 'en')).toBe(want);
  });

  it('counts copies already saved per location, never failed ones or other files', () => {
    const got = alreadySaved(['a', 'b'], [
      { fileId: 'a', locationId: 'disk', status: 'saved' },
      { fileId: 'b', locationId: 'disk', status: 'queued' },
      { fileId: 'a', locationId: 'usb2', status: 'failed' },
      { fileId: 'z', locationId: 'usb2', status: 'saved' },
    ]);
    expect(Object.fromEntries(got)).toEqual({ disk: 2 });
  });

  it('ticks only default locations that are ready, and a signed-in one once it is ready', () => {
    expect(firstTicks(locs)).toEqual(['disk']);
    expect(nowConnected(['gd'], locs)).toEqual([]);
    expect(nowConnected(['gd'], locs.map((l) => (l.id === 'gd' ? { ...l, status: 'ok' } : l)))).toEqual(['gd']);
  });

  it('sends the copies first, in tick order, then the remembered defaults off and on', () => {
    expect(startCommands(['a', 'b'], ['usb2'], true, locs)).toEqual([
      { cmd: 'files.save_copies', args: { fileIds: ['a', 'b'], locationIds: ['usb2'] } },
      { cmd: 'storage.set_default', args: { id: 'disk', on: false } },
      { cmd: 'storage.set_default', args: { id: 'usb2', on: true } },
    ]);
    expect(startCommands(['a'], ['usb2', 'disk'], false, locs)).toEqual([
      { cmd: 'files.save_copies', args: { fileIds: ['a'], locationIds: ['usb2', 'disk'] } },
    ]);
  });
});

describe('save dialog', () => {
  const render = (files: { id: string; name: string; ext: string; sizeKB?: number }[]) => {
    appStore.setState({ snap: { storages: locs } });
    return renderToStaticMarkup(
      <I18nextProvider i18n={catalogue}><SaveCopiesDialog files={files} copies={[]} onClose={() => {}} /></I18nextProvider>);
  };

  it('leads with the one file as text, offers only ready locations and starts with the default ticked', () => {
    const html = render([{ id: 'a', name: '<b>x</b>', ext: 'txt', sizeKB: 1024 }]);
    // the name wraps only at its separators, never inside a word
    expect(html).toContain('《<b>&lt;b&gt;x&lt;/<wbr/>b&gt;.<wbr/>txt</b>》（1024 KB）');
    expect(html).toContain('/home/u/Library · 剩余 120 GB');
    expect(html.match(/<input type="checkbox" data-action="save.toggle" disabled=""/g)).toHaveLength(2);
    expect(html).toContain('data-action="save.connect"');
    expect(html).not.toMatch(/data-action="save.confirm"[^>]*disabled/);
  });
});
