// Live figures of the core and engine processes and the indexing throughput,
// read every second with `perf.get` while the panel is shown. One request at a
// time; a late reply after the panel left is dropped. Nothing is estimated:
// without a sample the panel says so.

import { useEffect, useRef, useState } from 'react';
import { useTexts } from '../../i18n/useTexts';
import { formatNumber } from '../../i18n/format';
import { callResult } from '../../helpers/commands';
import { figureText, labelText, perfFigures } from '../../helpers/labels';
import { appStore, useApp } from '../../store/appStore';
import { SPARK_H, SPARK_KEEP, SPARK_W, sparkPoints } from './tasksLogic';

/** How often the figures are read. */
export const PERF_POLL_MS = 1000;

export function Sparkline({ values }: { values: readonly number[] }) {
  const pts = sparkPoints(values).map(([x, y]) => `${x},${y}`).join(' ');
  return (
    <svg className="spark" width={SPARK_W} height={SPARK_H} viewBox={`0 0 ${SPARK_W} ${SPARK_H}`} aria-hidden="true">
      <polyline points={pts} fill="none" stroke="var(--c-primary)" strokeWidth={2} />
    </svg>
  );
}

export function PerfPanel() {
  const { t, lang } = useTexts();
  const snap = useApp((s) => s.snap);
  const snapPerf = snap?.perf;
  const params = (snap?.params ?? {}) as { workers?: number; chunkChars?: number };
  const [sample, setSample] = useState<unknown>(snapPerf ?? null);
  const [failed, setFailed] = useState(false);
  const [history, setHistory] = useState<number[]>([]);
  const inFlight = useRef(false);

  useEffect(() => { setSample(snapPerf ?? null); }, [snapPerf]);
  useEffect(() => {
    let live = true;
    const tick = async () => {
      if (inFlight.current || !appStore.getState().snap) return;
      inFlight.current = true;
      const r = await callResult('perf.get');
      inFlight.current = false;
      if (!live) return;
      if (!r.ok) {
        setFailed(true);
        return;
      }
      setFailed(false);
      setSample(r.data ?? null);
      const cpu = (r.data as { cpu?: unknown } | null)?.cpu;
      if (r.data && typeof cpu === 'number') setHistory((h) => [...h, cpu].slice(-SPARK_KEEP));
    };
    const timer = setInterval(() => void tick(), PERF_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  if (failed || !sample || typeof sample !== 'object') return <p className="muted tperf-off">{t('tasks.perf.unavailable')}</p>;
  const f = perfFigures({ ...snap, perf: sample });
  const fmt = (n: number) => formatNumber(n, lang);
  const queued = f.queue.parsing + f.queue.ocr + f.queue.embed + f.queue.ocrWaitingEngine;
  const engineMem = f.memEngine ?? 0;
  return (
    <div className="tperf">
      <div className="tperf-grid">
        <div className="tfig wide">
          <div className="small muted">{t('tasks.perf.cpu')}</div>
          <b className="tfig-n">{figureText(f.cpu, fmt)}%</b>
          <Sparkline values={history} />
        </div>
        <div className="tfig">
          <div className="small muted">{t('tasks.perf.memCore')}</div>
          <b className="tfig-n">{figureText(f.memCore, fmt)} MB</b>
          <div className="small muted">{t('tasks.perf.memCoreSub')}</div>
        </div>
        <div className="tfig">
          <div className="small muted">{t('tasks.perf.memEngine')}</div>
          <b className="tfig-n">{engineMem === 0 ? '—' : `${fmt(engineMem)} MB`}</b>
          <div className="small muted">{t('tasks.perf.engineProc', { p: labelText(t, f.engineProc) })}</div>
        </div>
        <div className="tfig">
          <div className="small muted">{t('tasks.perf.db')}</div>
          <b className="tfig-n">{figureText(f.dbMB, fmt)} MB</b>
          <div className="small muted">{t('tasks.perf.dbSub', { n: fmt(f.vectors ?? 0) })}</div>
        </div>
      </div>
      <h4>{t('tasks.perf.speed')}</h4>
      <div className="tperf-grid">
        <div className="tfig">
          <div className="small muted">{t('tasks.perf.parse')}</div>
          <b className="tfig-n">{fmt(f.rate?.parse ?? 0)}{t('tasks.perf.uFiles')}</b>
          <div className="small muted">{t('tasks.perf.parallel', { n: params.workers ?? 0 })}</div>
        </div>
        <div className="tfig">
          <div className="small muted">{t('tasks.perf.ocr')}</div>
          <b className="tfig-n">{fmt(f.rate?.ocr ?? 0)}{t('tasks.perf.uScans')}</b>
        </div>
        <div className="tfig">
          <div className="small muted">{t('tasks.perf.embed')}</div>
          <b className="tfig-n">{fmt(f.rate?.embed ?? 0)}{t('tasks.perf.uFiles')}</b>
          <div className="small muted">{t('tasks.perf.chunk', { n: params.chunkChars ?? 0 })}</div>
        </div>
        <div className="tfig">
          <div className="small muted">{t('tasks.perf.queued')}</div>
          <b className="tfig-n">{fmt(queued)}{t('tasks.perf.uItems')}</b>
          <div className="small muted">
            {t('tasks.perf.queueSub', { parse: fmt(f.queue.parsing), ocr: fmt(f.queue.ocr + f.queue.ocrWaitingEngine), embed: fmt(f.queue.embed) })}
          </div>
        </div>
      </div>
      <p className="small muted">{t('tasks.perf.noteReal')}</p>
    </div>
  );
}
