// The list's rows, windowed: every row has the same height, only the rows in
// view (plus a margin above and below) are drawn, and a row redraws only when
// its own content changes, so a refresh that brings equal rows draws nothing.

import { memo, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { Pin } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import type { Texts } from '../../i18n/useTexts';
import { localizeText } from '../../i18n/translate';
import { agoText, extColours, fileStateStyle, labelText } from '../../helpers/labels';
import { sizeText } from '../../helpers/size';
import { windowRange } from '../../helpers/rowWindow';
import { aiFeatures } from '../../store/appStore';
import type { FileCopy, FileItem } from './fileList';
import { copyState, storageKind } from './storage';

export const ROW_HEIGHT = 72;
export const OVERSCAN = 8;

/** The first and last (exclusive) row of the file list to draw for a scroll position. */
export const fileRowsWindow = (scrollTop: number, viewHeight: number, rows: number): [number, number] =>
  windowRange(scrollTop, viewHeight, rows, ROW_HEIGHT, OVERSCAN);

export function Windowed<T>({ items, render, className }: { items: readonly T[]; render: (item: T, index: number) => ReactNode; className?: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  const rowsNow = useRef(items.length);
  rowsNow.current = items.length;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    // Scrolling within the rows already drawn changes nothing: the list draws again
    // only when the window of rows moves.
    const read = () => {
      const next = { top: el.scrollTop, height: el.clientHeight || 800 };
      setView((v) => {
        const n = rowsNow.current;
        const [f0, l0] = fileRowsWindow(v.top, v.height, n);
        const [f1, l1] = fileRowsWindow(next.top, next.height, n);
        return f0 === f1 && l0 === l1 && v.height === next.height ? v : next;
      });
    };
    read();
    el.addEventListener('scroll', read, { passive: true });
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(read) : null;
    ro?.observe(el);
    return () => {
      el.removeEventListener('scroll', read);
      ro?.disconnect();
    };
  }, []);
  const [first, last] = fileRowsWindow(view.top, view.height, items.length);
  return (
    <div ref={ref} className={className ? `vlist ${className}` : 'vlist'} role="list">
      <div className="vlist-body" style={{ height: items.length * ROW_HEIGHT }}>
        {items.slice(first, last).map((it, i) => (
          <div key={(it as { id?: string }).id ?? first + i} className="vrow" role="listitem"
            style={{ top: (first + i) * ROW_HEIGHT, height: ROW_HEIGHT }}>
            {render(it, first + i)}
          </div>
        ))}
      </div>
    </div>
  );
}

export interface Location {
  id: string;
  kind?: string;
  label?: string;
  status?: string;
}

export function ExtBadge({ ext, big = false }: { ext: string; big?: boolean }) {
  return (
    <span className={big ? 'extb big' : 'extb'} style={{ background: extColours[ext.toLowerCase()] ?? '#8a919c' }}>
      {ext.toUpperCase() || '?'}
    </span>
  );
}

export function CopyBadges({ copies, locations, t }: { copies: readonly FileCopy[]; locations: readonly Location[]; t: Texts['t'] }) {
  const byId = new Map(locations.map((l) => [l.id, l]));
  return (
    <span className="cbadges">
      {copies.map((c) => {
        const loc = byId.get(c.locationId);
        if (!loc) return null;
        const k = storageKind(loc.kind);
        const st = copyState(c.status);
        const moving = c.status === 'uploading' || c.status === 'queued';
        return (
          <span key={c.id} className={`cbadge ${c.status}`} style={{ color: k.color, background: k.bg }}
            title={t('files.badgeTitle', { where: localizeText(loc.label) ?? '', status: t(st.label) })}>
            {t(k.short)}
            {moving && <span className="cbadge-fill" style={{ width: `${Math.min(100, Math.max(0, c.progress ?? 0))}%` }} />}
          </span>
        );
      })}
    </span>
  );
}

export interface RowProps {
  /** The page's texts, handed down so that a row drawn while scrolling subscribes to nothing. */
  t: Texts['t'];
  lang: string;
  file: FileItem;
  ticked: boolean;
  open: boolean;
  isNew: boolean;
  isNote: boolean;
  copies: readonly FileCopy[];
  locations: readonly Location[];
  /** The reason line inside a smart folder; null outside one. */
  why: { text: string; pinned: boolean } | null;
  inSmart: boolean;
  onTick: (id: string) => void;
  onOpen: (id: string) => void;
  /** A double click: the file opens with the system's program. */
  onLaunch: (file: FileItem) => void;
  onExclude: (file: FileItem) => void;
}

function FileRowView({ t, lang, file, ticked, open, isNew, isNote, copies, locations, why, inSmart, onTick, onOpen, onLaunch, onExclude }: RowProps) {
  const full = file.ext ? `${file.name}.${file.ext}` : file.name;
  const st = fileStateStyle(file, aiFeatures);
  const cls = ['frow', open ? 'open' : '', ticked ? 'sel' : ''].filter(Boolean).join(' ');
  return (
    <div className={cls} data-file-id={file.id}>
      <input type="checkbox" className="frow-tick" checked={ticked} data-action="files.select" aria-label={full}
        onChange={() => onTick(file.id)} />
      <button type="button" className="act frow-main" data-action="files.open" onClick={() => onOpen(file.id)} onDoubleClick={() => onLaunch(file)} title={full}>
        <ExtBadge ext={file.ext} />
        <span className="frow-text">
          <span className="frow-name">
            {full}
            {file.mailCopy === true && <span className="chip">{t('files.row.mailCopy')}</span>}
            {isNote && <span className="chip">{t('files.row.note')}</span>}
            {isNew && <span className="chip new">{t('files.row.new')}</span>}
          </span>
          <span className="frow-meta">
            {labelText(t, agoText(file.modifiedAt ?? 0, Date.now(), lang))} · {sizeText(file.sizeKB ?? 0, false, lang)}
          </span>
          {why && (
            <span className="frow-why">
              {why.pinned && <Pin size={11} aria-hidden="true" />}
              {why.text}
            </span>
          )}
        </span>
        <CopyBadges copies={copies} locations={locations} t={t} />
        <span className="pill" style={{ color: st.color, background: st.bg }}>{t(st.label)}</span>
      </button>
      {inSmart && (
        <ActionButton id="smart.exclude" className="btn ghost sm frow-out" onClick={() => onExclude(file)}>{t('files.row.exclude')}</ActionButton>
      )}
    </div>
  );
}

const sameList = <T,>(a: readonly T[], b: readonly T[]) =>
  a === b || (a.length === b.length && JSON.stringify(a) === JSON.stringify(b));

/** Equal content draws nothing: rows compare by value, not by the reply object they came in. */
export function sameRow(a: RowProps, b: RowProps): boolean {
  return a.t === b.t && a.lang === b.lang && a.ticked === b.ticked && a.open === b.open && a.isNew === b.isNew && a.isNote === b.isNote && a.inSmart === b.inSmart
    && a.onTick === b.onTick && a.onOpen === b.onOpen && a.onLaunch === b.onLaunch && a.onExclude === b.onExclude
    && a.why?.text === b.why?.text && a.why?.pinned === b.why?.pinned
    && (a.file === b.file || JSON.stringify(a.file) === JSON.stringify(b.file))
    && sameList(a.copies, b.copies) && sameList(a.locations, b.locations);
}

export const FileRow = memo(FileRowView, sameRow);
