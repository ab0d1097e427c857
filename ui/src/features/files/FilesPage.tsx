// The files page: smart folders, source folders and storage locations at the
// side; the paged, refreshed list of the chosen entry in the middle; the file
// detail pane at the right. Every list request takes a number; an answer is
// applied only while its number is the latest and the list it was asked for
// is still the one shown. The list is asked for again when the pushed state
// says the library changed since it was asked, never on a timer; ticking rows
// freezes the list.

import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Cloud, FolderOpen, MoreHorizontal, Usb } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { itemLabel, localizeText } from '../../i18n/translate';
import { callResult, listFiles, openFileAt, runCommand } from '../../helpers/commands';
import { markArrival, perfMark, usePerfMark } from '../../helpers/perfMark';
import { FOCUS_HOME } from '../../helpers/layers';
import { shareEqual } from '../../helpers/shareEqual';
import { libraryChangeOf } from '../../helpers/libraryChange';
import { aiFeatures, appStore, useApp } from '../../store/appStore';
import { EmailItemsSection, SmartFolderEditor, SortSuggestionsDialog, isPlaceholder } from '../placeholders';
import { SMART_COLOURS } from '../areas/OrganizeArea';
import {
  appendPage, EMPTY_LIST, listArgs, newMarks, readReply, refreshRound, PAGE_SIZE, type FileItem, type FileList, type ListQuery,
} from './fileList';
import { FileRow, Windowed, type Location } from './FileRows';
import { FileDetailPane, fullName, type SmartFolder } from './FileDetailPane';
import { StorageIcon } from './storage';
import { SaveCopiesDialog } from '../save/SaveCopiesDialog';
import { copyName, ruleText, smartFolderName, whyText, type Why } from '../smart/smartText';
import './files.css';

/** How long after the list last scrolled a refresh it owes waits. */
export const SCROLL_QUIET_MS = 3000;
const EMPTY_RULE = { words: [], onlyName: false, syn: true, exclude: [], exts: [], sources: [], time: null };

type Source = { id: string; label?: string; labelKey?: string; removable?: boolean; cloud?: string; discovered?: number; fileSummary?: { total?: number } };

const STORAGE_STATUS: Record<string, string> = {
  offline: 'settings.storage.stOffline',
  connecting: 'settings.storage.stConnecting',
  error: 'settings.storage.stError',
};

/** The smart folders in the snapshot's order. */
export function smartFolders(snap: Record<string, unknown> | undefined): SmartFolder[] {
  return (Array.isArray(snap?.smart) ? snap.smart : []).filter((f): f is SmartFolder => typeof (f as SmartFolder)?.id === 'string');
}

/** All folder ids after swapping `id` with its neighbour; null at the edge. */
export function reorderIds(ids: readonly string[], id: string, dir: -1 | 1): string[] | null {
  const i = ids.indexOf(id);
  const j = i + dir;
  if (i < 0 || j < 0 || j >= ids.length) return null;
  const out = [...ids];
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

// The list's own controls, drawn again only when what they show changes: an
// input drawn again has its attributes set again, and the page draws again
// for every pushed state.
const TickAll = memo(function TickAll({ all, some, label, onToggle }: {
  all: boolean; some: boolean; label: string; onToggle: (all: boolean) => void;
}) {
  return (
    <label className="tick-all">
      <input type="checkbox" data-action="files.select" checked={all}
        ref={(el) => { if (el) el.indeterminate = !all && some; }}
        onChange={() => onToggle(all)} />
      {label}
    </label>
  );
});

const ListFilter = memo(function ListFilter({ value, placeholder, onChange }: {
  value: string; placeholder: string; onChange: (text: string) => void;
}) {
  return <input className="files-filter" value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />;
});

export function FilesPage() {
  const { t, lang } = useTexts();
  const snap = useApp((s) => s.snap);
  const ctx = useApp((s) => s.ctx);
  const { toast } = appStore.getState();

  const [selection, setSelection] = useState('all');
  const [ticked, setTicked] = useState<Set<string>>(() => new Set());
  const [openId, setOpenId] = useState<string | undefined>();
  const [focusId, setFocusId] = useState<string | undefined>();
  const [filter, setFilter] = useState('');
  const [saveFiles, setSaveFiles] = useState<FileItem[] | null>(null);
  const [editor, setEditor] = useState<{ name: string; color: string; rule: unknown; id?: string } | null>(null);
  const [suggest, setSuggest] = useState(false);
  const [list, setList] = useState<FileList>(EMPTY_LIST);
  const [loading, setLoading] = useState(false);
  const [moreLoading, setMoreLoading] = useState(false);
  const [error, setError] = useState('');
  const [reload, setReload] = useState(0);
  const [marks, setMarks] = useState<Set<string>>(() => new Set());

  const request = useRef(0);
  const tickedRef = useRef(ticked);
  tickedRef.current = ticked;
  const listRef = useRef(list);
  listRef.current = list;
  const busy = useRef({ loading: false, more: false, refresh: false });
  busy.current.loading = loading;
  busy.current.more = moreLoading;
  // The library's change mark now, and the one the shown list was asked at.
  const change = libraryChangeOf(snap);
  const changeRef = useRef(change);
  changeRef.current = change;
  const askedAt = useRef<number | undefined>(undefined);

  const folders = smartFolders(snap);
  const smartId = selection.startsWith('smart:') ? selection.slice(6) : undefined;
  const folder = smartId ? folders.find((f) => f.id === smartId) : undefined;
  const stateFilter = smartId ? 'all' : typeof ctx?.fileFilter === 'string' ? ctx.fileFilter : 'all';
  const q = filter.trim();
  const key = smartId
    ? JSON.stringify(['smart', smartId, q, JSON.stringify(folder?.rule ?? null), focusId ?? ''])
    : JSON.stringify([selection, stateFilter, q, focusId ?? '']);
  const query: ListQuery = useMemo(() => ({
    sourceId: !smartId && selection !== 'all' ? selection : undefined,
    smartId, q, stateFilter, focusId,
  }), [key]); // eslint-disable-line react-hooks/exhaustive-deps
  const keyRef = useRef(key);
  keyRef.current = key;

  // The smart folder whose entry in the side column takes the focus once it is
  // listed: one just saved in the editor, or one another screen sent the page
  // to (the control that was pressed went with that screen).
  const focusFolder = useRef<string | null>(null);
  // A new navigation context: focus its file, open its smart folder.
  useEffect(() => {
    setFocusId(ctx?.fileId);
    if (typeof ctx?.smart === 'string') {
      setSelection(`smart:${ctx.smart}`);
      focusFolder.current = ctx.smart;
    } else if (typeof ctx?.fileId === 'string') setOpenId(ctx.fileId);
  }, [ctx]);
  useEffect(() => {
    const id = focusFolder.current;
    if (id === null) return;
    const entry = document.querySelector<HTMLElement>(`.files-side [data-smart-id="${CSS.escape(id)}"]`);
    if (!entry) return;
    focusFolder.current = null;
    // only where the keyboard has nowhere better to be: a field or button in use keeps it
    const now = document.activeElement;
    if (!now || now === document.body || now.hasAttribute(FOCUS_HOME) || now.closest('.files-side')) entry.focus({ preventScroll: true });
  });
  useEffect(() => setTicked(new Set()), [selection, ctx?.fileFilter]);
  // A selected folder that left the snapshot's list returns the page to "All".
  // One the page was sent to before any snapshot listed it (a folder just saved
  // in the editor) has not left: it is shown once the next snapshot brings it.
  const seenFolders = useRef(new Set<string>());
  if (folder) seenFolders.current.add(folder.id);
  const folderGone = Boolean(smartId && Array.isArray(snap?.smart) && !folder && seenFolders.current.has(smartId));
  useEffect(() => {
    if (folderGone) setSelection('all');
  }, [folderGone]);

  const hasSnap = snap !== undefined;
  useEffect(() => {
    if (!hasSnap || folderGone) return;
    const n = ++request.current;
    const asked = key;
    askedAt.current = changeRef.current;
    setList(EMPTY_LIST);
    setMarks(new Set());
    setLoading(true);
    setMoreLoading(false);
    setError('');
    void listFiles(listArgs(query, 0)).then((r) => {
      if (n !== request.current || keyRef.current !== asked) return;
      setLoading(false);
      if (!r.ok) return setError(r.msg);
      const page = readReply(r.data);
      if (!page) return setError(t('files.refreshError'));
      markArrival(page);
      setList(page);
      setMarks(newMarks(page.smartItems));
    });
  }, [hasSnap, folderGone, key, reload]); // eslint-disable-line react-hooks/exhaustive-deps

  // When the list last scrolled: a refresh would reload every row shown while the
  // person is still moving through them, and its requests and replies take the
  // frames the scrolling needs.
  const scrolledAt = useRef(Number.NEGATIVE_INFINITY);
  const onListScroll = useCallback(() => { scrolledAt.current = performance.now(); }, []);

  // The refresh: reloads as many rows as are shown once the library changed
  // since the list was asked for; never while a load is out, rows are ticked
  // or the list is being scrolled (it scrolled within SCROLL_QUIET_MS): it
  // comes when that ends, once for however many changes came meanwhile.
  const quietTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const refreshIfOwed = useRef<() => void>(() => {});
  refreshIfOwed.current = () => {
    const b = busy.current;
    if (!hasSnap || askedAt.current === changeRef.current) return;
    if (b.loading || b.more || b.refresh || tickedRef.current.size > 0) return;
    const sinceScroll = performance.now() - scrolledAt.current;
    if (sinceScroll < SCROLL_QUIET_MS) {
      if (quietTimer.current === null) {
        quietTimer.current = setTimeout(() => {
          quietTimer.current = null;
          refreshIfOwed.current();
        }, SCROLL_QUIET_MS - sinceScroll);
      }
      return;
    }
    const n = ++request.current;
    const asked = keyRef.current;
    askedAt.current = changeRef.current;
    b.refresh = true;
    const current = () => n === request.current && keyRef.current === asked && tickedRef.current.size === 0;
    const done = () => {
      b.refresh = false;
      // a change that came while the round was out is owed a round of its own
      refreshIfOwed.current();
    };
    refreshRound((args) => listFiles(args), query, listRef.current, current).then((out) => {
      if (out.kind === 'dropped' || !current()) {
        // Given up for ticked rows or a next page, the round is still owed;
        // given up for another list, that list's load asked at the mark itself.
        if (keyRef.current === asked) askedAt.current = undefined;
        return done();
      }
      if (out.kind === 'error') {
        setError(out.msg || t('files.refreshError'));
        return done();
      }
      setError('');
      // A round that brings the rows as shown draws nothing: the page keeps its list and marks.
      const next = shareEqual(listRef.current, out.list);
      if (next === listRef.current) {
        // The refresh still has its figure: the page shows this reply from the next paint on.
        markArrival(out.list);
        perfMark('files.list', out.list);
        return done();
      }
      markArrival(next);
      setList(next);
      setMarks(newMarks(next.smartItems));
      done();
    }, () => {
      if (current()) setError(t('files.refreshError'));
      done();
    });
  };
  const held = loading || moreLoading || ticked.size > 0;
  useEffect(() => {
    if (!held) refreshIfOwed.current();
  }, [change, held, key]);
  useEffect(() => () => {
    if (quietTimer.current !== null) clearTimeout(quietTimer.current);
  }, []);

  const showMore = () => {
    if (!hasSnap || loading || moreLoading || !list.hasMore) return;
    const n = ++request.current;
    const asked = key;
    setMoreLoading(true);
    setError('');
    void listFiles(listArgs(query, list.next, list.smartOpenedAt)).then((r) => {
      if (n !== request.current || keyRef.current !== asked) return;
      setMoreLoading(false);
      if (!r.ok) return setError(r.msg);
      const page = readReply(r.data);
      if (!page) return setError(t('files.refreshError'));
      setList((l) => {
        const next = appendPage(l, page);
        markArrival(next);
        return next;
      });
      setMarks((m) => new Set([...m, ...newMarks(page.smartItems)]));
    });
  };

  usePerfMark('files.list', list);

  const choose = (sel: string) => {
    focusFolder.current = null;
    setSelection(sel);
    setFocusId(undefined);
    setOpenId(undefined);
  };
  const onTick = useCallback((id: string) => setTicked((s) => {
    const n = new Set(s);
    if (n.has(id)) n.delete(id);
    else n.add(id);
    return n;
  }), []);
  const onOpen = useCallback((id: string) => setOpenId(id), []);
  const onTickAll = useCallback((all: boolean) => setTicked(all ? new Set() : new Set(listRef.current.items.map((f) => f.id))), []);
  const onFilter = useCallback((text: string) => {
    setFilter(text);
    setFocusId(undefined);
    setOpenId(undefined);
  }, []);
  const onLaunch = useCallback((file: FileItem) => {
    if (file.state === 'offline') toast('warn', t('files.toast.offlineOpen'));
    else void openFileAt(file.id, fullName(file), 0);
  }, [t, toast]);
  const folderName = smartFolderName(folder?.name);
  const onExclude = useCallback(async (file: FileItem) => {
    if (!smartId) return;
    const r = await callResult('smart.exclude', { id: smartId, fileId: file.id });
    if (r.ok) {
      setReload((x) => x + 1);
      toast('ok', t('files.toast.excluded', { file: fullName(file), folder: folderName }));
    } else toast('warn', r.msg);
  }, [smartId, folderName, t, toast]);

  const sources = (Array.isArray(snap?.sources) ? snap.sources : []) as Source[];
  const locations = (Array.isArray(snap?.storages) ? snap.storages : []) as (Location & { savedCopies?: number })[];
  const notesSourceId = typeof snap?.notesSourceId === 'string' ? snap.notesSourceId : undefined;
  const copyFailed = ((snap?.copySummary ?? {}) as { failed?: number }).failed ?? 0;
  const total = ((snap?.fileSummary ?? {}) as { total?: number }).total ?? 0;
  const members = new Map(list.smartItems.map((m) => [m.id, m]));
  const listedTicked = list.items.filter((f) => ticked.has(f.id));
  const allTicked = list.items.length > 0 && listedTicked.length === list.items.length;
  const shown = list.items.find((f) => f.id === openId) ?? list.focus ?? list.items[0];
  const copiesOf = (id: string) => list.copies.filter((c) => c.fileId === id);

  return (
    <div className="page files">
      <header className="page-head">
        <h1>{t('files.title')}</h1>
        <p className="muted">{t('files.sub')}</p>
      </header>
      <div className="files-cols">
        <aside className="files-side">
          <div className="side-head">
            <h3>{t('files.smart.title')}</h3>
            {!isPlaceholder(SmartFolderEditor) && (
              <ActionButton id="smart.new" className="btn ghost sm" onClick={() => setEditor({ name: '', color: 'blue', rule: EMPTY_RULE })}>{t('files.smart.new')}</ActionButton>
            )}
            {aiFeatures && !isPlaceholder(SortSuggestionsDialog) && (
              <ActionButton id="smart.suggest" className="btn ghost sm" title={t('files.smart.suggestTitle')} onClick={() => setSuggest(true)}>{t('files.smart.suggest')}</ActionButton>
            )}
          </div>
          {folders.map((f) => (
            <ActionButton key={f.id} id="smart.open" className={selection === `smart:${f.id}` ? 'side-item on' : 'side-item'}
              title={smartFolderName(f.name)} onClick={() => choose(`smart:${f.id}`)} data-smart-id={f.id}>
              <span className="dot" style={{ background: SMART_COLOURS[f.color ?? ''] ?? SMART_COLOURS.blue }} />
              <span className="side-name">{smartFolderName(f.name)}</span>
              {(f.newCount ?? 0) > 0 && selection !== `smart:${f.id}` && (
                <span className="chip new" title={t('files.smart.newTitle', { n: f.newCount, count: f.newCount })}>
                  {t('files.smart.newN', { n: f.newCount })}
                </span>
              )}
              <span className="side-n">{f.count ?? 0}</span>
            </ActionButton>
          ))}
          {folders.length === 0 && <p className="muted small">{t('files.smart.hint')}</p>}
          <h3>{t('files.side.sources')}</h3>
          <button type="button" className={selection === 'all' ? 'side-item on' : 'side-item'} onClick={() => choose('all')}>
            <span className="side-name">{t('files.side.all')}</span>
            <span className="side-n">{total}</span>
          </button>
          {sources.map((s) => {
            const Icon = s.removable ? Usb : s.cloud === 'gdrive' ? Cloud : FolderOpen;
            return (
              <button key={s.id} type="button" className={selection === s.id ? 'side-item on' : 'side-item'} data-source-id={s.id}
                onClick={() => choose(s.id)}>
                <Icon size={14} aria-hidden="true" />
                <span className="side-name">{itemLabel(s) ?? ''}</span>
                <span className="side-n">{s.fileSummary?.total ?? s.discovered ?? 0}</span>
              </button>
            );
          })}
          <h3>{t('files.side.storage')}</h3>
          {locations.map((l) => (
            <div key={l.id} className="side-item static">
              <StorageIcon kind={l.kind} size={13} />
              <span className="side-name">{localizeText(l.label) ?? ''}</span>
              {l.status !== 'ok'
                ? (() => {
                    const st = t(STORAGE_STATUS[l.status ?? ''] ?? 'settings.storage.stNotConnected');
                    return <span className="side-st" title={st}><span className="dot off" /><span className="t">{st}</span></span>;
                  })()
                : <span className="side-n">{t('files.side.copies', { n: l.savedCopies ?? 0, count: l.savedCopies ?? 0 })}</span>}
            </div>
          ))}
        </aside>
        <section className="files-main">
          {folder && (
            <SmartBar folder={folder} folders={folders} excluded={list.excluded.length} sources={sources}
              onEdit={(copy) => setEditor(copy
                ? { name: copyName(smartFolderName(folder.name), t), color: folder.color ?? 'blue', rule: folder.rule }
                : { id: folder.id, name: folder.name ?? '', color: folder.color ?? 'blue', rule: folder.rule })} />
          )}
          <div className="files-tool">
            <TickAll all={allTicked} some={listedTicked.length > 0} label={t('files.tool.all')} onToggle={onTickAll} />
            <span className="muted" title={ticked.size > 0 ? t('files.tool.frozen') : undefined}>
              {ticked.size > 0 ? t('files.tool.selected', { n: listedTicked.length, count: listedTicked.length }) : t('files.tool.hint')}
            </span>
            <ListFilter value={filter} placeholder={t('files.tool.filter')} onChange={onFilter} />
            <span className="grow" />
            {copyFailed > 0 && (
              <ActionButton id="files.retry_copies" className="btn ghost sm" onClick={() => void runCommand('files.retry_copies')}>
                {t('files.tool.retryCopies', { n: copyFailed })}
              </ActionButton>
            )}
            <ActionButton id="files.save_to" className="btn sm" disabled={listedTicked.length === 0}
              onClick={() => setSaveFiles(listedTicked)}>{t('files.tool.saveTo')}</ActionButton>
          </div>
          {loading && list.items.length === 0 && <p className="muted">{t('files.list.loading')}</p>}
          {error !== '' && (
            <p className="err">
              {t('files.list.error', { err: error })}
              <button type="button" className="btn ghost sm" onClick={() => setReload((x) => x + 1)}>{t('files.retry')}</button>
            </p>
          )}
          {list.items.length === 0 && !loading && error === '' && (
            <p className="muted">{t(smartId ? 'files.list.emptySmart' : 'files.list.empty')}</p>
          )}
          {list.items.length > 0 && (
            <Windowed className="files-rows" items={list.items} onScroll={onListScroll} render={(f) => {
              const m = members.get(f.id);
              return (
                <FileRow t={t} lang={lang} file={f} ticked={ticked.has(f.id)} open={shown?.id === f.id} isNew={marks.has(f.id)}
                  isNote={notesSourceId !== undefined && f.sourceId === notesSourceId} copies={copiesOf(f.id)} locations={locations}
                  why={smartId && m ? { text: whyText(m.why as Why, fullName(f), t), pinned: m.pinned === true || (m.why as Why | undefined)?.k === 'pin' } : null}
                  inSmart={smartId !== undefined} onTick={onTick} onOpen={onOpen} onLaunch={onLaunch} onExclude={onExclude} />
              );
            }} />
          )}
          {list.hasMore && (
            <ActionButton id="files.show_more" className="btn ghost more" disabled={moreLoading} onClick={showMore}>
              {moreLoading ? t('files.list.loadingMore') : t('files.list.more', { n: PAGE_SIZE, shown: list.items.length, total: list.total })}
            </ActionButton>
          )}
          {smartId && list.excluded.length > 0 && (
            <details className="files-excluded">
              <summary>{t('files.list.excluded', { n: list.excluded.length })}</summary>
              {list.excluded.map((x) => (
                <div key={x.id} className="frow static">
                  <span className="extb">{x.ext.toUpperCase()}</span>
                  <span>{fullName(x)}</span>
                  <ActionButton id="smart.unexclude" className="btn ghost sm" onClick={() => void callResult('smart.unexclude', { id: smartId, fileId: x.id })
                    .then(() => setReload((r) => r + 1))}>{t('files.list.putBack')}</ActionButton>
                </div>
              ))}
            </details>
          )}
        </section>
        <section className="files-detail">
          {shown
            ? <FileDetailPane file={shown} copies={list.copies} onSave={() => setSaveFiles([shown])} smartId={smartId}
                pinned={members.get(shown.id)?.pinned === true} />
            : <p className="muted">{t('files.detailEmpty')}</p>}
        </section>
      </div>
      <EmailItemsSection initialSourceId={typeof ctx?.mailSourceId === 'string' ? ctx.mailSourceId : undefined}
        reveal={typeof ctx?.mailSourceId === 'string' ? ctx : undefined} />
      {saveFiles && (
        <SaveCopiesDialog files={saveFiles} copies={list.copies} onClose={() => { setSaveFiles(null); setTicked(new Set()); }} />
      )}
      {editor && !isPlaceholder(SmartFolderEditor) && (
        <SmartFolderEditor initial={editor} onClose={(id) => {
          setEditor(null);
          if (id) {
            choose(`smart:${id}`);
            focusFolder.current = id;
          }
        }} />
      )}
      {suggest && (
        <SortSuggestionsDialog onClose={(id) => { setSuggest(false); if (id) choose(`smart:${id}`); }} />
      )}
    </div>
  );
}

function SmartBar({ folder, folders, excluded, sources, onEdit }: {
  folder: SmartFolder; folders: SmartFolder[]; excluded: number; sources: readonly Source[]; onEdit: (copy: boolean) => void;
}) {
  const { t, lang } = useTexts();
  const { toast } = appStore.getState();
  const [menu, setMenu] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => { setMenu(false); setConfirm(false); }, [folder.id]);
  useEffect(() => {
    if (!menu) return;
    const down = (e: MouseEvent) => { if (ref.current && !ref.current.contains(e.target as Node)) setMenu(false); };
    document.addEventListener('mousedown', down);
    return () => document.removeEventListener('mousedown', down);
  }, [menu]);
  const ids = folders.map((f) => f.id);
  const move = (dir: -1 | 1) => {
    const next = reorderIds(ids, folder.id, dir);
    if (next) void runCommand('smart.reorder', { ids: next });
  };
  const del = async () => {
    const r = await callResult('smart.delete', { id: folder.id });
    if (r.ok) toast('ok', t('files.toast.smartDeleted', { name: smartFolderName(folder.name) }));
    else toast('warn', r.msg);
    setMenu(false);
  };
  const i = ids.indexOf(folder.id);
  return (
    <div className="smartbar">
      <span className="dot" style={{ background: SMART_COLOURS[folder.color ?? ''] ?? SMART_COLOURS.blue }} />
      <span className="smartbar-what"><b>{smartFolderName(folder.name)}</b>{t('files.bar.sep')}{ruleText(folder.rule, sources, t, lang)}</span>
      {excluded > 0 && <span className="muted"> · {t('files.bar.excluded', { n: excluded })}</span>}
      <span className="grow" />
      {!isPlaceholder(SmartFolderEditor) && <ActionButton id="smart.edit" className="btn ghost sm" onClick={() => onEdit(false)}>{t('files.bar.edit')}</ActionButton>}
      <div className="menu-wrap" ref={ref}>
        <ActionButton id="smart.menu" className="btn ghost sm" label="…" onClick={() => { setMenu((m) => !m); setConfirm(false); }}>
          <MoreHorizontal size={16} aria-hidden="true" />
        </ActionButton>
        {menu && (
          <div className="menu" role="menu">
            {confirm ? (
              <>
                <p>{t('confirm.smartDelete.q', { name: smartFolderName(folder.name) })}</p>
                <ActionButton id="smart.delete" className="danger" onClick={() => void del()}>{t('confirm.smartDelete.ok')}</ActionButton>
                <button type="button" onClick={() => setConfirm(false)}>{t('confirm.keep')}</button>
              </>
            ) : (
              <>
                {!isPlaceholder(SmartFolderEditor) && (
                  <>
                    <ActionButton id="smart.rename" onClick={() => onEdit(false)}>{t('files.bar.rename')}</ActionButton>
                    <ActionButton id="smart.edit" onClick={() => onEdit(false)}>{t('files.bar.edit')}</ActionButton>
                    <ActionButton id="smart.copy" onClick={() => onEdit(true)}>{t('files.bar.copy')}</ActionButton>
                  </>
                )}
                <ActionButton id="smart.move" disabled={i <= 0} onClick={() => move(-1)}>{t('files.bar.up')}</ActionButton>
                <ActionButton id="smart.move" disabled={i >= ids.length - 1} onClick={() => move(1)}>{t('files.bar.down')}</ActionButton>
                <ActionButton id="smart.delete" className="danger" onClick={() => setConfirm(true)}>{t('files.bar.delete')}</ActionButton>
              </>
            )}
          </div>
        )}
      </div>
    </div>
  );
}
