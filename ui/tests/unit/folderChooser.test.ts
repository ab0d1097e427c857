// The folder chooser's reading of the shell's answers: which answer of
// "dialog.open" asks for the page's chooser, which listings are accepted, and
// that a refused listing reaches the dialog as the shell's own error value.
import { describe, expect, it } from 'vitest';
import { listFolders, readListing, wantsPageChooser } from '../../src/features/chooser/chooserFlow';

describe('folder chooser answers', () => {
  it.each([
    [{ chooser: 'page' }, true],
    ['/home/ann', false],
    [null, false],
    [{ chooser: 'native' }, false],
    [{}, false],
  ])('"dialog.open" answered %j asks for the page chooser: %s', (answer, want) => {
    expect(wantsPageChooser(answer)).toBe(want);
  });

  it('keeps well-formed entries of a listing and refuses what is not one', () => {
    expect(readListing({
      path: '/home/ann', parent: '/home', truncated: true,
      folders: [{ name: 'Docs', path: '/home/ann/Docs' }, { name: 3, path: '/x' }, null, { name: 'Music', path: '/home/ann/Music' }],
    })).toEqual({
      path: '/home/ann', parent: '/home', truncated: true,
      folders: [{ name: 'Docs', path: '/home/ann/Docs' }, { name: 'Music', path: '/home/ann/Music' }],
    });
    expect(readListing({ path: '/', parent: '', folders: [] })).toEqual({ path: '/', parent: '', folders: [], truncated: false });
    for (const bad of [null, 'x', { path: '/' }, { path: '/', parent: null, folders: [] }, { path: 1, parent: '', folders: [] }]) {
      expect(readListing(bad)).toBeNull();
    }
  });

  it('asks the shell for one path and passes its refusal on unchanged', async () => {
    const asked: unknown[] = [];
    const listing = await listFolders('~/Docs', async (op, payload) => {
      asked.push([op, payload]);
      return { path: '/home/ann/Docs', parent: '/home/ann', folders: [], truncated: false };
    });
    expect(asked).toEqual([['dialog.list_folders', { path: '~/Docs' }]]);
    expect(listing.path).toBe('/home/ann/Docs');
    const refusal = { code: 'E_NOT_FOUND', key: 'err.core.folderNotFound', msg: '文件夹不存在：/x', args: { path: '/x' } };
    await expect(listFolders('/x', async () => { throw refusal; })).rejects.toBe(refusal);
    await expect(listFolders('/x', async () => null)).rejects.toMatch(/unexpected folder listing/);
  });
});
