// The building blocks every area page shares: the card, the tool tile, the rail
// card, the half-ring gauge, the extension badge and the compact file table.

import { useId, type ReactNode } from 'react';
import { appStore, aiFeatures } from '../../store/appStore';
import { useTexts } from '../../i18n/useTexts';
import { formatNumber } from '../../i18n/format';
import { agoText, fileStateStyle, labelText } from '../../helpers/labels';
import { sizeText } from '../../helpers/size';
import { safeIdPrefix } from '../../illustrations';

export type Tone = 'lav' | 'peach' | 'mint' | 'gray';

export function Card({ tone, icon, title, sub, count, onClick, action = 'v2.card' }: {
  tone: Tone; icon: ReactNode; title: string; sub: string; count?: number; onClick: () => void; action?: string;
}) {
  return (
    <button type="button" className={`ncard tone-${tone}`} data-action={action} title={title} onClick={onClick}>
      <span className="ncard-icon">{icon}</span>
      <span className="ncard-more" aria-hidden="true">⋮</span>
      <span className="ncard-text">
        <b>{title}</b>
        <span className="ncard-sub">{sub}</span>
      </span>
      {count !== undefined && <span className="ncard-count">{formatNumber(count)}</span>}
    </button>
  );
}

export function ToolTile({ icon, name, desc, onClick, later, action = 'v2.tool' }: {
  icon: ReactNode; name: string; desc: string; onClick: () => void; later?: string; action?: string;
}) {
  return (
    <button type="button" className={later ? 'ntool later' : 'ntool'} data-action={action} onClick={onClick}>
      {icon}
      <span className="ntool-text">
        <span className="t">{name}</span>
        <span className="d">{desc}</span>
      </span>
      {later && <span className="ntag">{later}</span>}
    </button>
  );
}

export function RailCard({ icon, title, sub, onClick, action = 'v2.rail', children }: {
  icon: ReactNode; title: string; sub: string; onClick?: () => void; action?: string; children?: ReactNode;
}) {
  return (
    <div className="nrailcard">
      {icon}
      <button type="button" className="nrail-title" data-action={action} disabled={!onClick} onClick={onClick}>
        {title}
      </button>
      <div className="nrail-sub">{sub}</div>
      {children}
    </div>
  );
}

const GAUGE_R = 52;

/** A half-ring meter; the coloured arc grows with `value` (clamped to 0..1). */
export function Gauge({ value, size = 150, children }: { value: number; size?: number; children?: ReactNode }) {
  const v = Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
  const id = `${safeIdPrefix(useId())}-gauge`;
  const arc = `M ${70 - GAUGE_R} 78 A ${GAUGE_R} ${GAUGE_R} 0 0 1 ${70 + GAUGE_R} 78`;
  return (
    <div className="ngauge" style={{ width: size }}>
      <svg width={size} height={size * 0.62} viewBox="0 0 140 86" aria-hidden="true" focusable="false">
        <defs>
          <linearGradient id={id} x1="0" y1="0" x2="1" y2="0">
            <stop offset="0" stopColor="#8a9a86" />
            <stop offset="0.5" stopColor="#b48a6e" />
            <stop offset="1" stopColor="#b9837e" />
          </linearGradient>
        </defs>
        <path d={arc} fill="none" stroke="#e8ecef" strokeWidth="13" strokeLinecap="round" />
        {v > 0 && (
          <path d={arc} fill="none" stroke={`url(#${id})`} strokeWidth="13" strokeLinecap="round"
            strokeDasharray={`${Math.PI * GAUGE_R * v} 999`} />
        )}
      </svg>
      <div className="ngauge-body">{children}</div>
    </div>
  );
}

const EXT_COLOURS: Record<string, string> = {
  pdf: '#ad6e67', docx: '#6687a2', doc: '#6687a2', xlsx: '#4f7f45', xls: '#4f7f45', pptx: '#9b7c54', ppt: '#9b7c54', md: '#a28faf',
};

/** A small file glyph with the extension's first four letters on a coloured label. */
export function ExtBadge({ ext }: { ext: string }) {
  const e = (ext ?? '').toLowerCase();
  return (
    <svg className="nextb" width="22" height="22" viewBox="0 0 22 22" aria-hidden="true" focusable="false">
      <path d="M5 2h8l5 5v12a1.5 1.5 0 0 1-1.5 1.5h-11.5a1.5 1.5 0 0 1-1.5-1.5V3.5A1.5 1.5 0 0 1 5 2z" fill="#fff" stroke="#dbdfe2" />
      <path d="M13 2v4a1 1 0 0 0 1 1h4z" fill="#eaeced" />
      <rect x="1" y="11" width="13" height="7" rx="1.6" fill={EXT_COLOURS[e] ?? '#979fa5'} />
      <text x="7.5" y="16.3" fontSize="4.6" fontWeight="800" fill="#fff" textAnchor="middle" fontFamily="Segoe UI, Arial, sans-serif">
        {e.slice(0, 4).toUpperCase()}
      </text>
    </svg>
  );
}

export interface TableFile {
  id: string;
  sourceId?: string;
  name?: string;
  ext?: string;
  state?: string;
  hasNewFormat?: boolean;
  sizeKB?: number;
  modifiedAt?: number;
}

export type Column = 'name' | 'from' | 'state' | 'time' | 'size';

const COLUMN_WIDTH: Record<Column, string> = {
  name: '2.2fr', from: '1fr', state: 'minmax(140px, 1fr)', time: '1fr', size: '1fr',
};

/** The compact file table of the area pages; a row opens the file on the files screen. */
export function FileTable({ rows, empty, columns, sourceName }: {
  rows: TableFile[]; empty: string; columns: Column[]; sourceName: (id: string | undefined) => string;
}) {
  const { t, lang } = useTexts();
  const grid = { gridTemplateColumns: columns.map((c) => COLUMN_WIDTH[c]).join(' ') };
  const cell = (f: TableFile, c: Column) => {
    switch (c) {
      case 'name': {
        const full = f.ext ? `${f.name ?? ''}.${f.ext}` : (f.name ?? '');
        return (
          <span className="ncell name" title={full}>
            <ExtBadge ext={f.ext ?? ''} />
            <span className="nfname">{f.name}</span>
            {f.ext && <span className="nfext">.{f.ext}</span>}
          </span>
        );
      }
      case 'from': {
        const name = sourceName(f.sourceId);
        return <span className="ncell" title={name}>{name}</span>;
      }
      case 'state': {
        const s = fileStateStyle(f, aiFeatures);
        return (
          <span className="ncell">
            <span className="npill" style={{ color: s.color, background: s.bg }}>{t(s.label)}</span>
          </span>
        );
      }
      case 'time':
        return <span className="ncell">{labelText(t, agoText(f.modifiedAt ?? 0, Date.now(), lang))}</span>;
      case 'size':
        return <span className="ncell">{sizeText(f.sizeKB ?? 0, false, lang)}</span>;
    }
  };
  return (
    <div className="ntable" role="table">
      <div className="ntable-head" style={grid} role="row">
        {columns.map((c) => (
          <span key={c} role="columnheader">{t(`v2.col.${c}`)}</span>
        ))}
      </div>
      {rows.length === 0 ? (
        <div className="ntable-empty">{empty}</div>
      ) : (
        rows.map((f) => (
          <button key={f.id} type="button" className="ntable-row" style={grid} data-action="v2.file_row" role="row"
            onClick={() => appStore.getState().go('files', { from: '新界面 · 文件表格', fileId: f.id })}>
            {columns.map((c) => (
              <span key={c} role="cell">{cell(f, c)}</span>
            ))}
          </button>
        ))
      )}
    </div>
  );
}
