// Files and folders dropped anywhere on the window. Nothing is added blindly:
// the back end classifies every path, the dialog proposes folders to add,
// explains what is already in, and says why the rest is not added. Only ticked
// folders are added, one at a time; files are never copied or moved.

import { type ReactNode, useEffect, useMemo, useState } from 'react';
import { IN_BROWSER, listenEvent } from '../../bridge/command';
import { addSourceFolder, classifyDrop, type HelperDeps, pageDeps } from '../../helpers/commands';
import { catalogue } from '../../i18n/catalogue';
import { itemLabel } from '../../i18n/translate';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';
import { appStore, useApp } from '../../store/appStore';
import { currentLayout } from '../../shell/layout';
import { UploadIllustration } from '../../illustrations';
import { dropStore, useDrop } from './dropStore';
import {
  broadKind, defaultTicks, driveTitle, droppedBroadKind, groupDropped, hasTickable, lastPart, missingNoteKey, tickedPaths,
  type DropItem, type TickKey,
} from './groups';
import { WrappingName } from '../../helpers/nameBreaks';

/** The shell's drag-and-drop event. */
export const DROP_EVENT = 'qv://drop';

interface DropEvent {
  type?: string;
  paths?: unknown;
}

/** Classifies a drop and opens the dialog; a refusal becomes a warning toast. */
export async function handleDrop(paths: unknown, deps: HelperDeps = pageDeps): Promise<void> {
  const list = Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string' && p !== '') : [];
  dropStore.getState().setOver(false);
  if (list.length === 0) return;
  const r = await classifyDrop(list, deps);
  if (!r.ok) {
    deps.notice({ kind: 'warn', text: r.msg });
    return;
  }
  dropStore.getState().open((r.data?.items ?? []) as DropItem[]);
}

/** True when a browser drag carries files (not text or a link from the page). */
function carriesFiles(e: DragEvent): boolean {
  return Array.from(e.dataTransfer?.types ?? []).includes('Files');
}

/** The note after a browser drop names the button this layout shows for adding a folder. */
export function browserDropNote(layout: string = currentLayout()): string {
  return catalogue.t('v2.drop.browserNote', { button: catalogue.t(layout === 'classic' ? 'index.addFolder' : 'v2.collect.dropBrowse') });
}

/**
 * In a browser a drop gives the page no local paths, so nothing can be
 * classified: the drop is taken (the browser would otherwise open the file in
 * place of the page) and the person is told to choose the folder instead.
 */
export function listenBrowserDrops(doc: Document, notice: (text: string) => void): () => void {
  const over = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'none';
  };
  const drop = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    notice(browserDropNote());
  };
  doc.addEventListener('dragover', over);
  doc.addEventListener('drop', drop);
  return () => {
    doc.removeEventListener('dragover', over);
    doc.removeEventListener('drop', drop);
  };
}

export function onDropEvent(e: unknown): void {
  const ev = (e ?? {}) as DropEvent;
  if (ev.type === 'enter') dropStore.getState().setOver(true);
  else if (ev.type === 'leave') dropStore.getState().setOver(false);
  else if (ev.type === 'drop') void handleDrop(ev.paths);
}

function DropCover() {
  const { t } = useTexts();
  return (
    <div className="ndrop-over" aria-hidden="true">
      <div className="box">
        <UploadIllustration size={88} />
        <div className="title">{t('v2.drop.overTitle')}</div>
        <div>{t('v2.drop.overSub')}</div>
      </div>
    </div>
  );
}

function noteFor(t: (k: string, a?: Record<string, unknown>) => string, path: string, fallback: ReactNode,
  broad = broadKind(path)): { text: ReactNode; warn: boolean } {
  if (broad === 'drive') return { text: t('v2.drop.broadDrive', { path }), warn: true };
  if (broad === 'home') return { text: t('v2.drop.broadHome', { path }), warn: true };
  return { text: fallback, warn: false };
}

/** A source's label as the library shows it: a built-in source's label follows the interface language. */
function sourceLabel(source: DropItem['source'], known: readonly { id?: string; label?: string; labelKey?: string }[]): string {
  if (!source) return '';
  const listed = known.find((s) => s.id === source.id);
  return (listed ? itemLabel(listed) : undefined) ?? itemLabel({ label: source.label }) ?? '';
}

function DropDialog({ items }: { items: DropItem[] }) {
  const { t } = useTexts();
  const snapSources = useApp((s) => s.snap?.sources);
  const sources = (Array.isArray(snapSources) ? snapSources : []) as { id?: string; label?: string; labelKey?: string }[];
  const label = (source: DropItem['source']) => sourceLabel(source, sources);
  const busy = useDrop((s) => s.busy);
  const groups = useMemo(() => groupDropped(items), [items]);
  const [ticks, setTicks] = useState<Set<TickKey>>(() => defaultTicks(groups));
  useEffect(() => setTicks(defaultTicks(groups)), [groups]);
  const tickable = hasTickable(groups);
  const count = tickedPaths(groups, ticks).length;
  const toggle = (k: TickKey) =>
    setTicks((s) => {
      const n = new Set(s);
      if (n.has(k)) n.delete(k);
      else n.add(k);
      return n;
    });
  const close = () => dropStore.getState().close();
  const box = useLayer(() => { if (!dropStore.getState().busy) close(); });
  const confirm = async () => {
    if (busy) return;
    dropStore.getState().setBusy(true);
    for (const path of tickedPaths(groups, ticks)) await addSourceFolder(path);
    // A drop that arrived meanwhile has replaced this dialog's items: leave its dialog open.
    if (dropStore.getState().items === items) close();
    else dropStore.getState().setBusy(false);
  };
  const tickRow = (k: TickKey, title: ReactNode, note: { text: ReactNode; warn: boolean }) => (
    <label key={k} className={note.warn ? 'ndrop-row warn' : 'ndrop-row'} data-row={k}>
      <input type="checkbox" checked={ticks.has(k)} disabled={busy} onChange={() => toggle(k)} />
      <span className="ndrop-rtext">
        <b>{title}</b>
        <span className="ndrop-note">{note.text}</span>
      </span>
    </label>
  );
  const infoRow = (key: string, name: string, note: string, warn: boolean) => (
    <div key={key} className={warn ? 'ndrop-row info warn' : 'ndrop-row info'}>
      <span className={warn ? 'ndot warn' : 'ndot'} />
      <span className="ndrop-rtext">
        <b><WrappingName name={name} /></b>
        <span className="ndrop-note">{note}</span>
      </span>
    </div>
  );
  const listSep = t('common.listSep');
  const skipped = [
    ...groups.already.map((i) => infoRow(`a:${i.path}`, i.name, t('v2.drop.alreadyNote'), false)),
    ...groups.waiting.map((i) => infoRow(`w:${i.path}`, i.name, t('v2.drop.waitingNote', { label: label(i.source) }), false)),
    ...groups.appData.map((i) => infoRow(`d:${i.path}`, i.name, t('v2.drop.appDataNote'), true)),
    ...groups.legacy.map((i) => infoRow(`l:${i.path}`, i.name, t('v2.drop.legacyNote'), true)),
    ...groups.unsupported.map((i) => infoRow(`u:${i.path}`, i.name,
      i.ext ? t('v2.drop.unsupportedNote', { ext: `.${i.ext}` }) : t('v2.drop.unsupportedNoExt'), true)),
    ...groups.missing.map((i) => infoRow(`m:${i.path}`, i.name || i.path, t(missingNoteKey(i)), true)),
  ];
  return (
    <div className="ndrop-mask">
      <div ref={box} className="ndrop-dlg" role="dialog" aria-modal="true" aria-label={t('v2.drop.title')}>
        <div className="ndrop-head">
          <UploadIllustration size={44} />
          <div>
            <h3>{t('v2.drop.title')}</h3>
            <div className="ndrop-sub">{t('v2.drop.sub', { count: items.length })}</div>
          </div>
        </div>
        <div className="ndrop-body mbody">
          {groups.folders.length > 0 && (
            <section data-group="folders">
              <h4>{t('v2.drop.gFolders')}</h4>
              {groups.folders.map((f) =>
                tickRow(`f:${f.path}`, <WrappingName name={driveTitle(f.path, f.name)} />,
                  noteFor(t, f.path, f.removable ? t('v2.drop.folderUsb', { path: f.path }) : <WrappingName name={f.path} />,
                    droppedBroadKind(f))))}
            </section>
          )}
          {groups.parents.length > 0 && (
            <section data-group="parents">
              <h4>{t('v2.drop.gParents')}</h4>
              <div className="ndrop-hint">{t('v2.drop.parentsHint')}</div>
              {groups.parents.map((p) =>
                tickRow(`p:${p.parent}`, t('v2.drop.parentTitle', { name: driveTitle(p.parent, lastPart(p.parent)) }),
                  noteFor(t, p.parent, t('v2.drop.parentNote', {
                    path: p.parent, count: p.files.length, names: p.files.slice(0, 3).map((f) => f.name).join(listSep),
                  }))))}
            </section>
          )}
          {groups.nested.length > 0 && (
            <section data-group="nested">
              <h4>{t('v2.drop.gNested')}</h4>
              {groups.nested.map((f) =>
                tickRow(`n:${f.path}`, <WrappingName name={f.name} />, { text: t('v2.drop.nestedNote', { label: label(f.source) }), warn: false }))}
            </section>
          )}
          {groups.indexed.length > 0 && (
            <section data-group="indexed">
              <h4>{t('v2.drop.gIndexed')}</h4>
              {groups.indexed.map((f) => (
                <div key={`i:${f.path}`} className="ndrop-row info">
                  <span className="ndot ok" />
                  <span className="ndrop-rtext">
                    <b><WrappingName name={f.name} /></b>
                    <span className="ndrop-note">{t('v2.drop.indexedNote', { label: label(f.source) })}</span>
                  </span>
                  <button type="button" className="nlink" data-action="v2.drop.view"
                    onClick={() => {
                      close();
                      appStore.getState().go('files', { from: '新界面 · 拖放 · 查看已收录文件', fileId: f.fileId ?? undefined });
                    }}>
                    {t('v2.drop.view')}
                  </button>
                </div>
              ))}
            </section>
          )}
          {skipped.length > 0 && (
            <section data-group="skip">
              <h4>{t('v2.drop.gSkip')}</h4>
              {skipped}
            </section>
          )}
        </div>
        <div className="ndrop-foot">
          <span className="ndrop-promise">{t('v2.drop.promise')}</span>
          <button type="button" className="nbtn" data-action="v2.drop.cancel" disabled={busy} onClick={close}>
            {t(tickable ? 'v2.drop.cancel' : 'v2.drop.ok')}
          </button>
          {tickable && (
            <button type="button" className="nbtn primary" data-action="v2.drop.confirm" disabled={busy || count === 0}
              onClick={() => void confirm()}>
              {busy ? t('v2.drop.adding') : t('v2.drop.confirm', { count })}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

/** Listens to the shell's drag events while enabled and shows the cover and the dialog. */
export function DropLayer({ enabled }: { enabled: boolean }) {
  const over = useDrop((s) => s.over);
  const items = useDrop((s) => s.items);
  useEffect(() => {
    if (!enabled) return;
    const off = listenEvent(DROP_EVENT, onDropEvent);
    const offBrowser = IN_BROWSER
      ? listenBrowserDrops(document, (text) => pageDeps.notice({ kind: 'warn', text }))
      : () => undefined;
    return () => {
      off();
      offBrowser();
      dropStore.getState().setOver(false);
    };
  }, [enabled]);
  if (!enabled) return null;
  return (
    <>
      {over && <DropCover />}
      {items && <DropDialog items={items} />}
    </>
  );
}

