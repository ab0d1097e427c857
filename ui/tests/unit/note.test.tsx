import { afterEach, describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { I18nextProvider } from 'react-i18next';
import { applyLanguage, catalogue } from '../../src/i18n/catalogue';
import { NoteDialog } from '../../src/features/note/NoteDialog';
import { clipTitle, deleteFlow, fallbackFolders, isEmptyNote, saveFlow, type NoteDeps } from '../../src/features/note/noteFlow';
import type { CmdResult } from '../../src/helpers/commands';

/** A store with one note request at a time, and a back end whose answers the test releases. */
function world(reply: CmdResult) {
  let session: number | undefined = 1;
  const closed: number[] = [];
  const warned: string[] = [];
  let release: () => void = () => {};
  const gate = new Promise<void>((r) => (release = r));
  const deps: NoteDeps = {
    save: async () => { await gate; return reply; },
    remove: async () => { await gate; return reply; },
    current: () => session,
    close: (s) => { closed.push(s); if (session === s) session = undefined; },
    warn: (t) => warned.push(t),
  };
  return { deps, closed, warned, release: () => release(), reopen: (n: number) => (session = n) };
}

afterEach(() => applyLanguage('zh-CN'));

describe('note flow', () => {
  it.each([
    ['', '', true],
    ['  ', '\n\t ', true],
    ['电话表', '', false],
    ['', 'call Alice 555', false],
  ])('title %j body %j empty: %s', (title, body, want) => {
    expect(isEmptyNote(title, body)).toBe(want);
  });

  it('names the fallback folders by interface language', () => {
    expect(fallbackFolders('en')).toEqual({ notes: 'Morvanta Notes', deleted: 'Deleted Notes' });
    expect(fallbackFolders('zh-CN')).toEqual({ notes: '览匣笔记', deleted: '已删除的笔记' });
  });

  it('cuts a title at 80 characters', () => {
    expect(clipTitle('x'.repeat(81))).toHaveLength(80);
  });

  it('a save answer closes its own dialog, and a late one leaves a newer dialog open', async () => {
    const ok = world({ ok: true, data: { id: 'n1' } });
    const p = saveFlow(1, undefined, 't', 'b', ok.deps);
    ok.release();
    expect(await p).toEqual({ closed: true });
    expect(ok.closed).toEqual([1]);

    const late = world({ ok: true, data: {} });
    const q = saveFlow(1, undefined, 't', 'b', late.deps);
    late.reopen(2); // closed and opened again while the save ran
    late.release();
    expect(await q).toBeNull();
    expect(late.closed).toEqual([]);
  });

  it('a failed save keeps the dialog with the message; a failed delete also warns', async () => {
    const bad = world({ ok: false, msg: '磁盘满了' });
    const s = saveFlow(1, 'f1', 't', 'b', bad.deps);
    const d = deleteFlow(1, 'f1', bad.deps);
    bad.release();
    expect(await s).toEqual({ closed: false, error: '磁盘满了' });
    expect(await d).toEqual({ closed: false, error: '磁盘满了' });
    expect(bad.warned).toEqual(['磁盘满了']);
    expect(bad.closed).toEqual([]);
  });
});

describe('note dialog', () => {
  const render = (id?: string) =>
    renderToStaticMarkup(<I18nextProvider i18n={catalogue}><NoteDialog id={id} session={1} /></I18nextProvider>);

  it('a new note names the fallback folder before the folders answer and cannot be saved empty', () => {
    applyLanguage('en');
    const html = render();
    expect(html).toContain('Documents / Morvanta Notes');
    expect(html).toContain('Deleted Notes');
    expect(html).toMatch(/<button[^>]*disabled=""[^>]*data-action="note.save"|data-action="note.save"[^>]*disabled/);
    expect(html).not.toContain('note.delete');
    expect(html).toContain('maxLength="80"');
  });

  it('an existing note opens loading, with delete offered but disabled', () => {
    const html = render('f1');
    expect(html).toContain(catalogue.t('notedlg.opening'));
    expect(html).toContain('data-action="note.delete"');
    expect(html).not.toContain('data-field="note-title"');
    expect(html).toContain('已删除的笔记');
  });
});
