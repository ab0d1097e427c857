import { describe, expect, it } from 'vitest';
import {
  appendPage, EMPTY_LIST, listArgs, readReply, refreshRound, type FileList, type ListQuery,
} from '../../src/features/files/fileList';

const file = (n: number) => ({ id: `f${n}`, name: `file${n}`, ext: 'txt', sizeKB: 1 });

/** A back end holding `rows` files; each call is logged and answered with its window. */
function library(rows: number, opts: { shiftOnCall?: number; stallAt?: number } = {}) {
  const calls: Record<string, unknown>[] = [];
  let files = Array.from({ length: rows }, (_, i) => file(i));
  const call = async (args: Record<string, unknown>) => {
    calls.push(args);
    if (opts.shiftOnCall === calls.length) files = [file(9999), ...files];
    const offset = args.offset as number;
    const replyOffset = opts.stallAt !== undefined && offset >= opts.stallAt ? 0 : offset;
    const items = opts.stallAt !== undefined && offset >= opts.stallAt ? [] : files.slice(offset, offset + 100);
    return {
      ok: true as const,
      data: {
        items, total: files.length, offset: replyOffset, hasMore: offset + 100 < files.length,
        copies: items.map((f) => ({ id: `c-${f.id}`, fileId: f.id, locationId: 'L', status: 'saved' })),
        smartItems: [], excluded: [], smartOpenedAt: 1000,
      },
    };
  };
  return { call, calls };
}

const query: ListQuery = { q: ' inv ', stateFilter: 'attention', focusId: 'f7', smartId: 's1' };

async function loadPages(lib: ReturnType<typeof library>, n: number): Promise<FileList> {
  let list = readReply((await lib.call(listArgs(query, 0))).data) as FileList;
  for (let i = 1; i < n; i++) {
    list = appendPage(list, readReply((await lib.call(listArgs(query, list.next, list.smartOpenedAt))).data) as FileList);
  }
  return list;
}

describe('files list', () => {
  it('sends the focus only at offset 0, the reference time only when given, and the trimmed filter', () => {
    expect(listArgs(query, 0)).toEqual({ limit: 100, offset: 0, q: 'inv', stateFilter: 'attention', smartId: 's1', focusId: 'f7' });
    expect(listArgs(query, 100, 55)).toEqual({ limit: 100, offset: 100, q: 'inv', stateFilter: 'attention', smartId: 's1', smartOpenedAt: 55 });
    expect(listArgs({ q: '', stateFilter: 'all', sourceId: 'src' }, 0)).toEqual({ limit: 100, offset: 0, q: '', stateFilter: 'all', sourceId: 'src' });
  });

  it('after two "show more" a refresh reloads offsets 0, 100 and 200 and keeps 300 rows', async () => {
    const lib = library(450);
    const list = await loadPages(lib, 3);
    expect(list.items).toHaveLength(300);
    expect(lib.calls.map((c) => c.smartOpenedAt)).toEqual([undefined, 1000, 1000]);
    lib.calls.length = 0;
    const out = await refreshRound(async (a) => lib.call(a), query, list, () => true);
    expect(lib.calls.map((c) => c.offset)).toEqual([0, 100, 200]);
    expect(lib.calls.map((c) => c.smartOpenedAt)).toEqual([1000, 1000, 1000]);
    expect(lib.calls.map((c) => 'focusId' in c)).toEqual([true, false, false]);
    expect(out.kind).toBe('list');
    if (out.kind !== 'list') return;
    expect(out.list.items).toHaveLength(300);
    expect(out.list.next).toBe(300);
    expect(out.list.copies).toHaveLength(300);
  });

  it('never lists a row twice when a file arrives at the top between pages', async () => {
    const lib = library(250, { shiftOnCall: 2 });
    const list = await loadPages(lib, 2);
    const ids = list.items.map((f) => f.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids).toHaveLength(199); // f99 came back on the second page and was not added again
    const out = await refreshRound(async (a) => lib.call(a), query, list, () => true);
    if (out.kind !== 'list') throw new Error(out.kind);
    const again = out.list.items.map((f) => f.id);
    expect(new Set(again).size).toBe(again.length);
  });

  it('gives up silently once the answer is no longer wanted (a row ticked or a newer request)', async () => {
    const lib = library(300);
    const list = await loadPages(lib, 2);
    let ticked = false;
    const call = async (a: Record<string, unknown>) => {
      ticked = true;
      return lib.call(a);
    };
    expect(await refreshRound(call, query, list, () => !ticked)).toEqual({ kind: 'dropped' });
  });

  it('stops on an offset that does not advance', async () => {
    const lib = library(400, { stallAt: 100 });
    const list = { ...(await loadPages(lib, 1)), next: 300, hasMore: true };
    lib.calls.length = 0;
    const out = await refreshRound(async (a) => lib.call(a), query, list, () => true);
    expect(lib.calls.map((c) => c.offset)).toEqual([0, 100]);
    if (out.kind !== 'list') throw new Error(out.kind);
    expect(out.list.items).toHaveLength(100);
  });

  it.each([
    ['null', null],
    ['a text', 'oops'],
    ['items not a list', { items: { a: 1 } }],
  ])('reads a wrongly shaped reply (%s) as no page', (_n, reply) => {
    expect(readReply(reply)).toBeNull();
  });

  it('keeps only well-formed rows and defaults the rest', () => {
    const l = readReply({ items: [{ id: 'a', name: 'x' }, { name: 'no id' }, 7], copies: 'bad' }) as FileList;
    expect(l.items).toEqual([{ id: 'a', name: 'x', ext: '' }]);
    expect({ ...l, items: [] }).toEqual({ ...EMPTY_LIST, total: 1, next: 1, focus: undefined, smartOpenedAt: undefined });
  });
});
