import { describe, expect, it } from 'vitest';
import {
  broadKind, defaultTicks, driveTitle, groupDropped, lastPart, missingNoteKey, tickedPaths, type DropItem,
} from '../../src/features/drop/groups';
import { dropStore } from '../../src/features/drop/dropStore';
import { handleDrop } from '../../src/features/drop/DropLayer';
import type { HelperDeps } from '../../src/helpers/commands';
import type { Notice } from '../../src/bridge/snapshotStore';

describe('broadKind', () => {
  it.each([
    ['D:', 'drive'], ['d:\\', 'drive'], [' D:/ ', 'drive'], ['\\\\nas\\share', 'drive'], ['\\\\nas\\share\\', 'drive'],
    ['C:\\Users', 'home'], ['c:\\users\\ann', 'home'], ['C:/Users/Ann/', 'home'], ['C:\\Users\\Ann\\Documents', null],
    ['\\\\nas\\share\\docs', null], ['D:\\work', null],
    ['/', 'drive'], ['//', null], ['/media/ann/USB', 'drive'], ['/run/media/ann/Disk/', 'drive'], ['/mnt/data', 'drive'],
    ['/media/ann', null], ['/mnt/data/sub', null],
    ['/home', 'home'], ['/home/ann', 'home'], ['/home/ann/', 'home'], ['/root', 'home'], ['/home/ann/Documents', null],
  ])('%j is %s', (p, want) => {
    expect(broadKind(p)).toBe(want);
  });
});

describe('titles', () => {
  it.each([
    ['d:\\', 'D', 'D:\\'], ['/', '', '/'], ['/media/ann/USB', 'USB', 'USB'], ['/home/ann/docs', 'docs', 'docs'],
  ])('driveTitle(%j)', (p, name, want) => {
    expect(driveTitle(p, name)).toBe(want);
  });
  it.each([['/home/ann/docs/', 'docs'], ['C:\\a\\b', 'b'], ['/', '/']])('lastPart(%j)', (p, want) => {
    expect(lastPart(p)).toBe(want);
  });
});

const folder = (path: string, extra: Partial<DropItem> = {}): DropItem => ({ path, name: lastPart(path), kind: 'folder', ...extra });
const file = (path: string, extra: Partial<DropItem> = {}): DropItem => ({
  path, name: lastPart(path), kind: 'file', parent: path.slice(0, path.lastIndexOf('/')), supported: true, ...extra,
});
const src = (same: boolean) => ({ id: 's1', label: '资料', same });

describe('items that cannot be added', () => {
  // A drive that does not answer or cannot be read is said as such, not as a path that is gone.
  it.each([
    ['missing', 'v2.drop.missingNote'], ['unreachable', 'v2.drop.unreachableNote'], ['unreadable', 'v2.drop.unreadableNote'],
  ] as const)('%s is grouped with the rest and noted with %s', (kind, key) => {
    const item: DropItem = { path: '/x', name: 'x', kind };
    expect(groupDropped([item]).missing).toEqual([item]);
    expect(missingNoteKey(item)).toBe(key);
  });
});

describe('groupDropped', () => {
  const items: DropItem[] = [
    folder('/home/ann/new'),
    folder('/home/ann'),
    folder('/home/ann/lib/sub', { source: src(false) }),
    folder('/home/ann/lib', { source: src(true) }),
    folder('/home/ann/.local/share/app', { appData: true, source: src(false) }),
    file('/home/ann/lib/a.pdf', { source: src(false), fileId: 'f1' }),
    file('/home/ann/lib/b.pdf', { source: src(false) }),
    file('/tmp/x/one.txt'),
    file('/tmp/y/two.md'),
    file('/tmp/x/three.txt'),
    file('/tmp/x/old.doc', { supported: false, legacy: true }),
    file('/tmp/x/old.xls', { supported: true, legacy: true }),
    file('/tmp/x/raw', { supported: false }),
    { path: '/gone', name: 'gone', kind: 'missing' },
  ];
  const g = groupDropped(items);

  it('puts each item in its one group, in order', () => {
    const paths = (xs: DropItem[]) => xs.map((x) => x.path);
    expect(paths(g.folders)).toEqual(['/home/ann/new', '/home/ann']);
    expect(paths(g.nested)).toEqual(['/home/ann/lib/sub']);
    expect(paths(g.already)).toEqual(['/home/ann/lib']);
    expect(paths(g.appData)).toEqual(['/home/ann/.local/share/app']);
    expect(paths(g.indexed)).toEqual(['/home/ann/lib/a.pdf']);
    expect(paths(g.waiting)).toEqual(['/home/ann/lib/b.pdf']);
    expect(g.parents.map((p) => [p.parent, p.files.length])).toEqual([['/tmp/x', 2], ['/tmp/y', 1]]);
    expect(paths(g.legacy)).toEqual(['/tmp/x/old.doc', '/tmp/x/old.xls']);
    expect(paths(g.unsupported)).toEqual(['/tmp/x/raw']);
    expect(paths(g.missing)).toEqual(['/gone']);
  });

  it('ticks ordinary folders only, and adds in the order folders, nested, parents', () => {
    const ticks = defaultTicks(g);
    expect([...ticks]).toEqual(['f:/home/ann/new']);
    ticks.add('p:/tmp/y');
    ticks.add('n:/home/ann/lib/sub');
    ticks.add('p:/tmp/x');
    expect(tickedPaths(g, ticks)).toEqual(['/home/ann/new', '/home/ann/lib/sub', '/tmp/x', '/tmp/y']);
  });

  it.each([
    ['C:\\Users\\Ann', false, {}], ['C:\\Users\\Ann\\Documents', true, {}], ['D:\\', false, {}],
    ['/home/ann/Documents', true, {}], ['/media/ann/USB', false, {}],
    // a home folder outside /home is known only by the back end's mark
    ['/srv/people/ann', false, { home: true }], ['/srv/people/ann', true, { home: false }],
  ])('default tick of %j is %s (%j)', (p, ticked, extra) => {
    expect(defaultTicks(groupDropped([folder(p, extra)])).size).toBe(ticked ? 1 : 0);
  });
});

describe('handling a drop', () => {
  function deps(answer: () => unknown) {
    const calls: [string, unknown][] = [];
    const notices: Notice[] = [];
    const d: HelperDeps = {
      call: async (cmd, args) => {
        calls.push([cmd, args]);
        return answer();
      },
      notice: (n) => notices.push(n),
      t: (k) => k,
    };
    return { d, calls, notices };
  }

  it('sends only the non-empty paths to the classification and opens the dialog', async () => {
    dropStore.getState().setOver(true);
    const { d, calls } = deps(() => ({ items: [folder('/a')] }));
    await handleDrop(['/a', '', 7, '<img src=x onerror=alert(1)>.txt'], d);
    expect(calls).toEqual([['fs.classify_drop', { paths: ['/a', '<img src=x onerror=alert(1)>.txt'] }]]);
    expect(dropStore.getState().over).toBe(false);
    expect(dropStore.getState().items?.length).toBe(1);
    dropStore.getState().close();
  });

  it('sends nothing for an empty drop', async () => {
    const { d, calls } = deps(() => ({ items: [] }));
    await handleDrop([], d);
    await handleDrop(undefined, d);
    expect(calls).toEqual([]);
  });

  it('shows a refusal as a warning and opens nothing', async () => {
    const { d, notices } = deps(() => {
      throw { code: 'E_BAD_REQUEST', msg: '一次最多 500 个' };
    });
    await handleDrop(['/a'], d);
    expect(notices).toEqual([{ kind: 'warn', text: '一次最多 500 个' }]);
    expect(dropStore.getState().items).toBeUndefined();
  });
});
