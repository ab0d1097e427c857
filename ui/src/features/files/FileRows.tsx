// The list's rows, windowed: every row has the same height, only the rows in
// view (plus a margin above and below) are drawn, the window moves only when
// the view comes near its end, and a row redraws only when its own content
// changes, so a refresh that brings equal rows draws nothing.

import { memo, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { FolderMinus, Pin } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import type { Texts } from '../../i18n/useTexts';
import { localizeText } from '../../i18n/translate';
import { agoText, extColours, fileStateStyle, labelText } from '../../helpers/labels';
import { sizeText } from '../../helpers/size';
import { nextWindow, windowRange } from '../../helpers/rowWindow';
import { aiFeatures } from '../../store/appStore';
import type { FileCopy, FileItem } from './fileList';
import { copyState, storageKind } from './storage';

export const ROW_HEIGHT = 72;
/** Rows a window draws beyond each end of the view when it moves. */
export const OVERSCAN = 10;
/** Drawn rows kept beyond the view's ends before the window moves again: a fast
 * scroll then draws a block of rows every few frames instead of a few rows in
 * every frame, and each draw costs the browser the same passes over the page. */
export const KEEP = 2;

/** The first and last (exclusive) row of the file list to draw for a scroll position. */
export const fileRowsWindow = (scrollTop: number, viewHeight: number, rows: number): [number, number] =>
  windowRange(scrollTop, viewHeight, rows, ROW_HEIGHT, OVERSCAN);

/** The file list's rows to draw after a scroll, given those drawn now. */
export const nextFileRows = (drawn: readonly [number, number], scrollTop: number, viewHeight: number, rows: number): [number, number] =>
  nextWindow(drawn, scrollTop, viewHeight, rows, ROW_HEIGHT, OVERSCAN, KEEP);

export function Windowed<T>({ items, render, className, onScroll }: {
  items: readonly T[]; render: (item: T, index: number) => ReactNode; className?: string;
  /** Told of every scroll of the list, before any row is drawn for it. */
  onScroll?: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const onScrollNow = useRef(onScroll);
  onScrollNow.current = onScroll;
  const [view, setView] = useState({ top: 0, height: 800 });
  const rowsNow = useRef(items.length);
  rowsNow.current = items.length;
  const drawn = useRef<[number, number]>([0, 0]);
  // The latest scroll offset and height, also those of scrolls that drew nothing:
  // a draw for another reason (new rows) starts from where the view is now.
  const seen = useRef(view);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    // The view's height comes from the resize observer alone: a scroll reads only
    // the offset, which the browser knows without laying the page out again.
    let height = el.clientHeight || 800;
    // A scroll that stays within the rows already drawn changes nothing: the list
    // draws again only when its window of rows has to move.
    // It does not even ask React to draw: an update that would change nothing still
    // costs the list a render pass in the frame, and a scroll fires once a frame.
    let drawnHeight = -1;
    const read = () => {
      const top = el.scrollTop;
      seen.current = { top, height };
      const [f, l] = nextFileRows(drawn.current, top, height, rowsNow.current);
      if (f === drawn.current[0] && l === drawn.current[1] && height === drawnHeight) return;
      drawnHeight = height;
      setView({ top, height });
    };
    read();
    const scrolled = () => {
      onScrollNow.current?.();
      read();
    };
    el.addEventListener('scroll', scrolled, { passive: true });
    const ro = typeof ResizeObserver === 'function'
      ? new ResizeObserver((seen) => {
        height = seen[seen.length - 1]?.contentRect.height || el.clientHeight || 800;
        read();
      })
      : null;
    ro?.observe(el);
    return () => {
      el.removeEventListener('scroll', scrolled);
      ro?.disconnect();
    };
  }, []);
  const [first, last] = nextFileRows(drawn.current, seen.current.top, seen.current.height, items.length);
  drawn.current = [first, last];
  // The drawn rows sit in the normal flow of one block moved down to the first of
  // them: moving the window moves one block instead of placing every row.
  return (
    <div ref={ref} className={className ? `vlist ${className}` : 'vlist'} role="list">
      <div className="vlist-body" style={{ height: items.length * ROW_HEIGHT, '--vrow-h': `${ROW_HEIGHT}px` } as CSSProperties}>
        <div className="vlist-rows" style={{ transform: `translateY(${first * ROW_HEIGHT}px)` }}>
          {items.slice(first, last).map((it, i) => (
            <div key={(it as { id?: string }).id ?? first + i} className="vrow" role="listitem">
              {render(it, first + i)}
            </div>
          ))}
        </div>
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
  if (copies.length === 0) return null;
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

type TextFn = Texts['t'];
const rowTextCaches = new WeakMap<TextFn, TextFn>();
/** Distinct texts a row cache keeps before it starts afresh. */
const ROW_TEXTS_KEPT = 2000;

/**
 * The page's texts remembered by key and arguments: rows drawn while scrolling
 * repeat the same few state labels and relative times, and each lookup in the
 * catalogue costs more than the rest of the row. A text function gives the
 * texts of one language (the page's changes with the language), so each has a
 * cache of its own and a switch starts with none.
 */
export function rowTexts(t: TextFn): TextFn {
  const known = rowTextCaches.get(t);
  if (known) return known;
  const kept = new Map<string, string>();
  const cached: TextFn = (key, args) => {
    const id = args === undefined ? key : `${key}\u0000${JSON.stringify(args)}`;
    let text = kept.get(id);
    if (text === undefined) {
      if (kept.size >= ROW_TEXTS_KEPT) kept.clear();
      text = t(key, args);
      kept.set(id, text);
    }
    return text;
  };
  rowTextCaches.set(t, cached);
  return cached;
}

function FileRowView({ t: pageT, lang, file, ticked, open, isNew, isNote, copies, locations, why, inSmart, onTick, onOpen, onLaunch, onExclude }: RowProps) {
  const t = rowTexts(pageT);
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
            {`${labelText(t, agoText(file.modifiedAt ?? 0, Date.now(), lang))} · ${sizeText(file.sizeKB ?? 0, false, lang)}`}
          </span>
          {why && (
            <span className="frow-why">
              {why.pinned && <Pin size={11} aria-hidden="true" />}
              {why.text}
            </span>
          )}
        </span>
        <CopyBadges copies={copies} locations={locations} t={t} />
        <span className="pill frow-state" style={{ color: st.color, background: st.bg }} title={t(st.label)}>
          <span className="frow-word">{t(st.label)}</span>
        </span>
      </button>
      {inSmart && (
        <ActionButton id="smart.exclude" className="btn ghost sm frow-out" title={t('files.row.exclude')} label={t('files.row.exclude')}
          onClick={() => onExclude(file)}>
          <FolderMinus size={13} aria-hidden="true" />
          <span className="frow-word">{t('files.row.exclude')}</span>
        </ActionButton>
      )}
    </div>
  );
}

const sameList = <T,>(a: readonly T[], b: readonly T[]) =>
  a === b || (a.length === b.length && JSON.stringify(a) === JSON.stringify(b));

// A row shows of a storage location only what names it; the rest the state
// carries (its free space moves while the page rests) draws no row again.
const sameLocations = (a: readonly Location[], b: readonly Location[]) =>
  a === b || (a.length === b.length
    && a.every((l, i) => l.id === b[i].id && l.kind === b[i].kind && l.status === b[i].status
      && JSON.stringify(l.label) === JSON.stringify(b[i].label)));

/** Equal content draws nothing: rows compare by value, not by the reply object they came in. */
export function sameRow(a: RowProps, b: RowProps): boolean {
  return a.t === b.t && a.lang === b.lang && a.ticked === b.ticked && a.open === b.open && a.isNew === b.isNew && a.isNote === b.isNote && a.inSmart === b.inSmart
    && a.onTick === b.onTick && a.onOpen === b.onOpen && a.onLaunch === b.onLaunch && a.onExclude === b.onExclude
    && a.why?.text === b.why?.text && a.why?.pinned === b.why?.pinned
    && (a.file === b.file || JSON.stringify(a.file) === JSON.stringify(b.file))
    && sameList(a.copies, b.copies) && sameLocations(a.locations, b.locations);
}

export const FileRow = memo(FileRowView, sameRow);
