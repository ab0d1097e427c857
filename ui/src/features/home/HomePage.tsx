// The classic layout's first page: search, quick actions, notices after a
// restart or a repair, the indexing banner, four figures that lead to file
// lists, recent files, the health of each folder and the background work.
// It reads only the snapshot; most controls move to another page.

import { useState, type FormEvent } from 'react';
import {
  CheckCircle2, Cloud, Cpu, FileText, FolderOpen, Image, Loader2, Presentation, Search, Sheet, Sparkles, TriangleAlert, Unplug, Usb,
} from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { formatNumber } from '../../i18n/format';
import { itemLabel, localizeText, stageLabel } from '../../i18n/translate';
import { agoText, extColours, fileStateStyle, labelText, libraryFigures, perfFigures, taskStates } from '../../helpers/labels';
import { runCommand } from '../../helpers/commands';
import { aiFeatures, appStore, useApp } from '../../store/appStore';
import { AdvTag } from '../../actions/ActionButton';
import { MailIndexHomeCard, TodayMailCard } from '../placeholders';
import {
  attentionFigure, bannerPercent, lastProblem, PERF_OK, perfRows, restoreSentence, taskGroups, type TaskPart,
} from './homeFigures';
import './home.css';

interface Source {
  [field: string]: unknown;
  id: string;
  label?: string;
  labelKey?: string;
  path?: string;
  status?: string;
  removable?: boolean;
  cloud?: string;
  discovered?: number;
  slow?: boolean;
}

interface Recent {
  id: string;
  name: string;
  ext: string;
  sourceId?: string;
  state?: string;
  modifiedAt?: number;
  error?: string;
  errorKey?: string;
  errorArgs?: Record<string, unknown>;
  hasNewFormat?: boolean;
}

const AI_BAR = new Set(['ocr', 'embed', 'engine_install']);

function recentIcon(ext: string) {
  if (ext === 'xlsx') return Sheet;
  if (ext === 'pptx') return Presentation;
  if (ext === 'jpg' || ext === 'png') return Image;
  return FileText;
}

export function HomePage() {
  const { t, tm, lang } = useTexts();
  const snap = useApp((s) => s.snap);
  const advanced = useApp((s) => s.mode === 'advanced');
  const [q, setQ] = useState('');
  const [restoreSeen, setRestoreSeen] = useState(false);
  const [dbSeen, setDbSeen] = useState(false);
  if (!snap) return null;
  const { go, openNote } = appStore.getState();
  const f = libraryFigures(snap);
  const sources = ((Array.isArray(snap.sources) ? snap.sources : []) as unknown[]).filter((s): s is Source => typeof (s as Source)?.id === 'string');
  const tasks = (Array.isArray(snap.tasks) ? snap.tasks : []) as TaskPart[];
  const recent = (Array.isArray(snap.recentFiles) ? snap.recentFiles : []).filter((r): r is Recent => typeof (r as Recent)?.id === 'string');
  const engine = (snap.engine ?? {}) as { status?: string; progress?: number; sizeMB?: number; offlineKit?: boolean | null; stage?: string; stageId?: string };
  const attn = attentionFigure(f, aiFeatures);
  const pct = bannerPercent(f.estimate, f.keyword, f.total);
  const groups = taskGroups(tasks, aiFeatures);
  const num = (n: number) => formatNumber(n, lang);
  const pathOf = (id?: string) => sources.find((s) => s.id === id)?.path ?? '';

  const search = (e: FormEvent) => {
    e.preventDefault();
    const text = q.trim();
    go('search', text ? { detail: `搜索词「${text}」` } : undefined);
  };
  const unfinished = typeof snap.restoredJobs === 'number' ? snap.restoredJobs
    : tasks.filter((x) => x.status !== 'done' && x.status !== 'failed').length;
  const waitingScans = aiFeatures && engine.status === 'not_installed' ? f.needsOcr : 0;
  const dbInfo = snap.dbRecoveredInfo as { kind?: string; backupAt?: number; brokenDir?: string; detail?: string } | undefined;

  const tile = (key: string, filter: string, value: string, sub: string, cls = '', color?: string) => (
    <ActionButton id="home.stat" className={`hstat ${cls}`} onClick={() => go('files', { fileFilter: filter })} data-filter={filter}>
      <span className="hstat-k">{t(key)}</span>
      <b className="hstat-v" style={color ? { color } : undefined}>{value}</b>
      <span className="hstat-sub">{sub}</span>
    </ActionButton>
  );
  // The dot stays with the item before it (a no-break space), so a wrapped line never starts with it.
  const chips = [
    aiFeatures ? t('home.tile.ocrN', { n: f.needsOcr }) : null,
    t('home.tile.failedN', { n: f.failed }),
    t('home.tile.offlineN', { n: f.offline }),
    f.cloud > 0 ? t('home.tile.cloudN', { n: f.cloud }) : null,
    f.legacy > 0 ? t('home.tile.legacyN', { n: f.legacy }) : null,
  ].filter(Boolean).join('\u00a0· ');

  return (
    <div className="page home">
      <div className="hero">
        <div>
          <h1>{t('home.title')}</h1>
          <p className="muted">{t('home.sub', {
            n: sources.length, count: sources.length, files: f.total,
            filesText: t('unit.file', { n: num(f.total), count: f.total }),
          })}</p>
        </div>
        <form className="bigsearch" onSubmit={search}>
          <Search size={16} aria-hidden="true" />
          <input value={q} placeholder={t('home.searchPh')} aria-label={t('home.searchBtn')} onChange={(e) => setQ(e.target.value)} />
          <button type="submit" className="btn sm" data-action="home.search">{t('home.searchBtn')}</button>
        </form>
        <div className="hquick">
          <ActionButton id="home.add_folder" className="btn ghost sm" onClick={() => go('index', { openAddFolder: true })}>{t('home.addFolder')}</ActionButton>
          <ActionButton id="home.open_files" className="btn ghost sm" onClick={() => go('files')}>{t('home.openFiles')}</ActionButton>
          <ActionButton id="home.note" className="btn ghost sm" onClick={() => openNote()}>{t('home.note')}</ActionButton>
        </div>
      </div>

      {typeof snap.dbRecovered === 'string' && snap.dbRecovered !== '' && !dbSeen && (
        <div className="hnote warn">
          <b>{t('home.dbFixed')}</b>
          <span>{!dbInfo ? snap.dbRecovered : dbInfo.kind === 'restored'
            ? t('home.dbRecoveredRestored', { when: dbInfo.backupAt ? new Date(dbInfo.backupAt).toLocaleString(lang) : '', dir: dbInfo.brokenDir ?? '', detail: dbInfo.detail ?? '' })
            : t('home.dbRecoveredReset', { dir: dbInfo.brokenDir ?? '', detail: dbInfo.detail ?? '' })}</span>
          <button type="button" className="btn ghost sm" onClick={() => setDbSeen(true)}>{t('home.gotIt')}</button>
        </div>
      )}
      {snap.restoredAt !== undefined && snap.restoredAt !== null && !restoreSeen && (
        <div className="hnote ok">
          <CheckCircle2 size={16} aria-hidden="true" />
          <span>
            <b>{t('home.restored.title', {
              files: f.total, filesText: t('unit.file', { n: num(f.total), count: f.total }), tasks: tasks.length, count: tasks.length,
            })}</b>{' '}
            {restoreSentence(unfinished, snap.paused === true, waitingScans, t)} {t('home.restored.noChange')}
          </span>
          <button type="button" className="btn ghost sm" onClick={() => setRestoreSeen(true)}>{t('home.gotIt')}</button>
        </div>
      )}
      {(f.scanning || f.queued > 0) && (
        <div className="hbanner">
          <Loader2 size={16} className="spin" aria-hidden="true" />
          <div className="hbanner-text">
            <b>{t('home.banner.title', { what: t(f.scanning ? 'home.banner.scanning' : 'home.banner.newFiles'), found: f.discovered, ready: f.keyword, count: f.discovered })}</b>
            <span className="muted">{t('home.banner.sub')}</span>
            <span className="bar"><span style={{ width: `${Math.min(100, pct)}%` }} /></span>
          </div>
          <b>{pct}%</b>
        </div>
      )}

      <div className="hstats">
        {tile('home.tile.total', 'all', num(f.total), t('home.tile.totalSub', { n: sources.length, count: sources.length }))}
        {tile('home.tile.keyword', 'content', num(f.keyword), t('home.tile.keywordSub'), '', 'var(--c-ok)')}
        {aiFeatures
          ? tile('home.tile.semantic', 'semantic', engine.status === 'ready' ? num(f.semantic) : '—',
            t(engine.status === 'ready' ? 'home.tile.semanticReady' : 'home.tile.semanticNeed'), '', engine.status === 'ready' ? '#0f766e' : 'var(--c-mute)')
          : tile('home.tile.scans', 'needs_ocr', num(f.needsOcr), t('home.tile.scansSub'))}
        {tile('home.tile.attn', 'attention', num(attn), chips, attn > 0 ? 'marked' : '',
          f.failed > 0 ? 'var(--c-bad)' : attn > 0 ? 'var(--c-warn)' : undefined)}
      </div>

      <div className="hcols">
        <section className="card hrecent">
          <div className="card-h">
            <h3>{t('home.recent.title')} <small className="muted">{t('home.recent.sub')}</small></h3>
            <ActionButton id="home.all_recent" className="nlink" onClick={() => go('files')}>{t('home.recent.all')}</ActionButton>
          </div>
          {recent.length === 0 && <p className="muted">{t('home.recent.empty')}</p>}
          {recent.map((r) => {
            const Icon = recentIcon(r.ext);
            const st = fileStateStyle(r, aiFeatures);
            const err = localizeText(r.error, r.errorKey, r.errorArgs) ?? '';
            return (
              <ActionButton key={r.id} id="home.recent_file" className="hrow" onClick={() => go('files', { fileId: r.id })}>
                <span className="hicon" style={{ background: extColours[r.ext] ?? '#8a919c' }}><Icon size={14} color="#fff" aria-hidden="true" /></span>
                <span className="hrow-text">
                  <b>{r.ext ? `${r.name}.${r.ext}` : r.name}</b>
                  <span className="muted small">
                    {pathOf(r.sourceId)} · {labelText(t, agoText(r.modifiedAt ?? 0, Date.now(), lang))}{err ? ` · ${err}` : ''}
                  </span>
                </span>
                <span className="pill" style={{ color: st.color, background: st.bg }}>{t(st.label)}</span>
              </ActionButton>
            );
          })}
        </section>
        <div className="hright">
          <TodayMailCard />
          <MailIndexHomeCard />
          <section className="card">
            <div className="card-h">
              <h3>{t('home.health.title')}</h3>
              <ActionButton id="home.manage_sources" className="nlink" onClick={() => go('index')}>{t('home.health.manage')}</ActionButton>
            </div>
            {sources.map((s) => {
              const Icon = s.status === 'offline' ? Unplug : s.removable ? Usb : s.cloud === 'gdrive' ? Cloud : FolderOpen;
              const n = s.discovered ?? 0;
              const label = itemLabel(s) ?? '';
              return (
                <ActionButton key={s.id} id="home.source" className="hrow" title={`${label} ${s.path ?? ''}`}
                  onClick={() => go('index', { detail: `展开来源 ${s.path ?? ''}` })} data-source-id={s.id}>
                  <Icon size={15} aria-hidden="true" />
                  <span className="hrow-text"><b>{label}</b><span className="muted small">{s.path ?? ''}</span></span>
                  <span className={`pill src-${s.status ?? ''}`}>
                    {s.status === 'scanning' && <Loader2 size={11} className="spin" aria-hidden="true" />}
                    {s.status === 'scanning' ? t('home.src.scanning', { n })
                      : s.status === 'ok' ? t('home.src.ok', { n, count: n })
                        : s.status === 'offline' ? t('home.src.offline') : t('home.src.error')}
                    {s.slow === true && s.status !== 'offline' && <> · {t('home.src.slow')}</>}
                  </span>
                </ActionButton>
              );
            })}
          </section>
          <section className="card">
            <div className="card-h">
              <h3>{t('home.tasks.title')}</h3>
              <ActionButton id="home.tasks" className="nlink" onClick={() => go('tasks')}>{t('home.tasks.open')}</ActionButton>
            </div>
            {groups.map((g) => {
              const st = taskStates[g.status] ?? taskStates.done;
              const bar = g.status === 'failed' ? 'var(--c-bad)' : AI_BAR.has(g.kind) ? 'var(--c-ai)' : undefined;
              return (
                <div key={g.kind} className="hgroup" data-kind={g.kind}>
                  <span className="hgroup-name">{t(g.label)}</span>
                  <span className="bar"><span style={{ width: `${g.percent}%`, background: bar }} /></span>
                  <span className="hgroup-n">{g.kind === 'engine_install' ? `${g.percent}%` : `${num(g.done)}/${num(g.total)}`}</span>
                  <span style={{ color: st.color }}>{t(st.label)}</span>
                </div>
              );
            })}
            {(f.failed > 0 || f.retrying > 0) && (
              <div className="hfail">
                <TriangleAlert size={14} aria-hidden="true" />
                {f.failed > 0 && (
                  <ActionButton id="home.failed" className="nlink" onClick={() => go('tasks', { taskFilter: 'failed' })}>
                    {t('home.tasks.failedN', { n: f.failed, count: f.failed })}
                  </ActionButton>
                )}
                {f.retrying > 0 && <span className="muted">{t('home.tasks.retryingN', { n: f.retrying, count: f.retrying })}</span>}
                {f.failed > 0 && (
                  <ActionButton id="home.retry" className="btn ghost sm" onClick={() => void runCommand('index.retry_failed')}>{t('home.tasks.retryAll')}</ActionButton>
                )}
              </div>
            )}
          </section>
          {aiFeatures && !advanced && (
            <section className={`card engine-card ${engine.status ?? ''}`}>
              <div className="card-h">
                <h3><Sparkles size={15} aria-hidden="true" /> {t('home.engine.title')}</h3>
                <ActionButton id="home.engine_settings" className="nlink" onClick={() => go('settings', { sec: 'engine' })}>{t('home.engine.settings')}</ActionButton>
              </div>
              {engine.status === 'not_installed' && (
                <>
                  <p>{f.needsOcr > 0 ? tm('home.engine.queued', { n: f.needsOcr, count: f.needsOcr }) : t('home.engine.pitch')}</p>
                  <p className="muted small">
                    {engine.offlineKit !== null && `${t(engine.offlineKit ? 'home.engine.fromUsb' : 'home.engine.download', { mb: engine.sizeMB ?? 0 })} `}{t('home.engine.noImpact')}
                  </p>
                  <ActionButton id="home.install_engine" className="btn sm" onClick={() => void runCommand('engine.install')}>{t('home.engine.install')}</ActionButton>
                </>
              )}
              {engine.status === 'installing' && (
                <p>{t('home.engine.installing')} <b>{Math.round(engine.progress ?? 0)}%</b></p>
              )}
              {engine.status === 'ready' && <p><CheckCircle2 size={14} aria-hidden="true" /> {t('home.engine.ready')}</p>}
            </section>
          )}
          {advanced && <PerfCard engine={engine} />}
        </div>
      </div>
    </div>
  );
}

/** Advanced mode: the engine's components, the performance figures and the last problem in the log. */
function PerfCard({ engine }: { engine: { status?: string; stage?: string; stageId?: string } }) {
  const { t, lang } = useTexts();
  const snap = useApp((s) => s.snap);
  const { go } = appStore.getState();
  const p = perfFigures(snap);
  const rows = perfRows(aiFeatures, engine.status, stageLabel(engine), p.rate);
  const problem = lastProblem(snap?.logs);
  const dash = t('home.perf.v.none');
  const num = (n: number) => formatNumber(n, lang);
  const mem = p.memCore === null ? dash : `${num(Math.round(p.memCore + (p.memEngine ?? 0)))} MB`;
  const queued = p.queue.parsing + (aiFeatures ? p.queue.ocr + p.queue.embed + p.queue.ocrWaitingEngine : 0);
  return (
    <section className="card advcard">
      <div className="card-h">
        <h3>{t('home.perf.title')} <AdvTag /></h3>
        <ActionButton id="home.tasks" className="nlink" onClick={() => go('tasks')}>{t('home.perf.detail')}</ActionButton>
      </div>
      {rows.map((r) => (
        <div key={r.key} className="hgroup perf-row">
          <span className="hgroup-name">{t(r.key)}</span>
          <span style={{ color: r.state && PERF_OK.has(r.state) ? 'var(--c-ok)' : 'var(--c-mute)' }}>
            {r.state ? t(`home.perf.v.${r.state}`) : r.text}
          </span>
        </div>
      ))}
      <p className="muted small perf-figs">
        <Cpu size={12} aria-hidden="true" /> CPU {p.cpu === null ? dash : `${num(Math.round(p.cpu))}%`}
        {' · '}<span title={t('home.perf.memTip')}>{t('home.perf.mem')} {mem}</span>
        {' · '}{t('home.perf.queue')} {num(queued)}
        {' · '}{t('home.perf.db')} {p.dbMB === null ? dash : `${num(Math.round(p.dbMB))} MB`}
      </p>
      {aiFeatures && engine.status === 'not_installed' && (
        <ActionButton id="home.install_engine" className="btn sm" onClick={() => void runCommand('engine.install')}>{t('home.engine.install')}</ActionButton>
      )}
      {problem && (
        <p className="small perf-log"><code>{problem.code}</code> {problem.msg}</p>
      )}
    </section>
  );
}
