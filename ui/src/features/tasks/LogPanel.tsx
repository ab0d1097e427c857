// The activity log the core keeps in memory and sends with every snapshot:
// newest first, filtered by level, at most 120 rows, with an export to the
// data folder's exports. The row list is memoised on the entries and filter,
// so a snapshot push that leaves the log alone does not rebuild it.

import { memo, useMemo, useRef, useState } from 'react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { exportLogs } from '../../helpers/commands';
import { appStore } from '../../store/appStore';
import { clockText, logRows, type LogEntry, type LogFilter } from './tasksLogic';

type T = (key: string, args?: Record<string, unknown>) => string;

const LEVEL_COLOURS: Record<string, string> = { info: 'var(--c-ink-3)', warn: 'var(--c-off)', error: 'var(--c-bad)' };

function sourceLabel(src: string, t: T): string {
  const key = `tasks.logs.src.${src}`;
  const text = t(key);
  return text === key ? src : text;
}

export function LogPanel({ entries, filter, setFilter, focus }: {
  entries: readonly LogEntry[]; filter: LogFilter; setFilter: (f: LogFilter) => void; focus: string | null;
}) {
  const { t } = useTexts();
  const [exporting, setExporting] = useState(false);
  const running = useRef(false);
  const doExport = async () => {
    if (running.current) return;
    running.current = true;
    setExporting(true);
    const r = await exportLogs(filter);
    running.current = false;
    setExporting(false);
    const store = appStore.getState();
    if (r.ok) {
      const d = r.data as { count?: number; path?: string };
      store.toast('ok', t('tasks.logs.exported', { count: d.count ?? 0, n: d.count ?? 0, path: d.path ?? '' }));
    } else {
      store.toast('warn', r.msg);
    }
  };
  return (
    <div className="tlogs">
      <div className="tlogs-bar">
        <span className="seg" data-action="tasks.log_filter">
          {(['all', 'warn', 'error'] as const).map((f) => (
            <button key={f} type="button" className={filter === f ? 'sg on' : 'sg'} data-filter={f} onClick={() => setFilter(f)}>{t(`tasks.logs.${f}`)}</button>
          ))}
        </span>
        <span className="small muted">
          {t('tasks.logs.count', { count: entries.length, n: entries.length })}
          {focus ? <>{' · '}{t('tasks.logs.focused', { code: focus })}</> : null}
        </span>
        <span className="t-grow" />
        <ActionButton id="tasks.export_log" className="btn ghost sm" disabled={exporting} onClick={() => void doExport()}>
          {t(exporting ? 'tasks.logs.exporting' : 'tasks.logs.export')}
        </ActionButton>
      </div>
      <p className="small muted">{t('tasks.logs.exportNote')}</p>
      <LogRows entries={entries} filter={filter} focus={focus} t={t} />
    </div>
  );
}

type RowsProps = { entries: readonly LogEntry[]; filter: LogFilter; focus: string | null; t: T };

/**
 * Every snapshot brings a new log array even when nothing was logged. The list
 * only grows at the end and drops from the start, so equal length and equal
 * first and last entries mean the same rows.
 */
export function sameLog(a: readonly LogEntry[], b: readonly LogEntry[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  if (a.length === 0) return true;
  const same = (x: LogEntry, y: LogEntry) => x.at === y.at && x.msg === y.msg && x.level === y.level && x.code === y.code;
  return same(a[0], b[0]) && same(a[a.length - 1], b[b.length - 1]);
}

const LogRows = memo(function LogRows({ entries, filter, focus, t }: { entries: readonly LogEntry[]; filter: LogFilter; focus: string | null; t: T }) {
  const rows = useMemo(() => logRows(entries, filter), [entries, filter]);
  if (rows.length === 0) return <p className="muted">{t('tasks.logs.empty')}</p>;
  return (
    <div className="tlog-rows">
      {rows.map((e, n) => (
        <div key={`${e.at}:${n}`} className={focus && e.code === focus ? 'tlog on' : 'tlog'}>
          <span className="tlog-at">{clockText(e.at)}</span>
          <b className="tlog-lv" style={{ color: LEVEL_COLOURS[e.level] ?? LEVEL_COLOURS.info }}>{String(e.level).toUpperCase()}</b>
          <span className="tlog-src">{sourceLabel(String(e.src ?? ''), t)}</span>
          {e.code ? <code>{e.code}</code> : null}
          <span className="tlog-msg">{e.msg}</span>
        </div>
      ))}
    </div>
  );
}, (a: RowsProps, b: RowsProps) => a.filter === b.filter && a.focus === b.focus && a.t === b.t && sameLog(a.entries, b.entries));
