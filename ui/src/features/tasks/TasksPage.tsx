// "Task Center": what runs in the background, the files that failed, and the
// controls to pause, resume, retry and cancel. Simple mode shows one progress
// row per task kind; advanced mode a tabbed card with the queue, the activity
// log and the performance figures.

import { useEffect, useState } from 'react';
import { AlertTriangle, Loader2, ShieldCheck } from 'lucide-react';
import { ActionButton, AdvTag, BusyActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { localizeText } from '../../i18n/translate';
import { formatNumber } from '../../i18n/format';
import { runCommand } from '../../helpers/commands';
import { taskStates } from '../../helpers/labels';
import { aiFeatures, appStore, useApp } from '../../store/appStore';
import { MailCheckHistory } from '../mail/MailCheckHistory';
import { MailSaveTasksCard } from '../mail/MailCopies';
import { LogPanel } from './LogPanel';
import { PerfPanel } from './PerfPanel';
import {
  cancelPlan, COPY_TITLE, countText, FAILED_PAGE, logJump, progressRows, readTasks, shownStatus,
  type FailedItem, type LogEntry, type LogFilter, type TaskItem,
} from './tasksLogic';
import { useFailedFiles } from './useFailedFiles';
import { useCommitTime } from './commitTime';
import './tasks.css';
import { WrappingName } from '../../helpers/nameBreaks';

type T = (key: string, args?: Record<string, unknown>) => string;
type Tab = 'queue' | 'logs' | 'perf';

const kindLabel = (kind: string, t: T) => (kind === 'reindex' ? t('adv.reindex.task') : t(`tasks.kind.${kind}`));
const taskTitle = (x: TaskItem) => localizeText(x.title, x.titleKey, x.titleArgs) ?? '';
/**
 * A task's note. The program says scans wait "until AI is turned on" whenever
 * its engine is missing; with AI on, what they wait for is the engine.
 */
export const taskNote = (x: TaskItem, t: T) =>
  x.noteKey === 'msg.task.ocrWaitNote' && aiFeatures ? t('tasks.progress.ocrWaitEngine') : localizeText(x.note, x.noteKey, x.noteArgs) ?? '';

export function TasksPage() {
  const { t } = useTexts();
  const snap = useApp((s) => s.snap);
  const ctx = useApp((s) => s.ctx);
  const advanced = useApp((s) => s.mode === 'advanced');
  const [tab, setTab] = useState<Tab>('queue');
  const [filter, setFilter] = useState<LogFilter>('all');
  const [focus, setFocus] = useState<string | null>(null);
  const fs = (snap?.fileSummary ?? {}) as { failed?: number; retrying?: number };
  const failed = typeof fs.failed === 'number' ? fs.failed : 0;
  const retrying = typeof fs.retrying === 'number' ? fs.retrying : 0;
  const list = useFailedFiles(failed);
  useCommitTime('tasks.commit', snap);

  useEffect(() => {
    const jump = logJump(ctx?.detail);
    if (!jump) return;
    setTab('logs');
    setFilter(jump.filter);
    setFocus(jump.code);
  }, [ctx]);

  if (!snap) return null;
  const paused = snap.paused === true;
  const failedOnly = ctx?.taskFilter === 'failed';
  const tasks = readTasks(snap.tasks, aiFeatures);
  const logs = (Array.isArray(snap.logs) ? snap.logs : []) as LogEntry[];

  return (
    <div className="page tasksp">
      <div className="page-head">
        <div>
          <h1>{t('tasks.title')}</h1>
          <p className="muted">{advanced ? t('tasks.subAdvPerf') : t('tasks.sub')}</p>
        </div>
        <ActionButton id="tasks.pause" className={paused ? 'btn sm' : 'btn ghost sm'} onClick={() => void runCommand('index.pause', { on: !paused })}>
          {t(paused ? 'tasks.resumeAll' : 'tasks.pauseAll')}
        </ActionButton>
      </div>
      {paused && <div className="banner warnb tpaused">{t('tasks.pausedBanner')}</div>}
      {failedOnly && <div className="banner">{t('tasks.failedOnly')}</div>}
      {(failed > 0 || retrying > 0) && <ProblemsCard failed={failed} retrying={retrying} items={list.items} advanced={advanced} t={t} />}
      {list.error && <div className="banner warnb" role="alert">{list.error}</div>}
      {list.hasMore && (
        <button type="button" className="btn ghost sm tmore" disabled={list.loading} onClick={list.more}>
          {t('tasks.moreFailed', { count: FAILED_PAGE, n: FAILED_PAGE })}
        </button>
      )}
      {!advanced && !failedOnly && <ProgressCard tasks={tasks} paused={paused} t={t} />}
      {!failedOnly && (
        <>
          <MailCheckHistory />
          <MailSaveTasksCard />
        </>
      )}
      {advanced && (
        <section className="card ttabs">
          <div className="ttabs-h" role="tablist">
            {(['queue', 'logs', 'perf'] as const).map((k) => (
              <ActionButton key={k} id="tasks.tab" className={tab === k ? 'ttab on' : 'ttab'} onClick={() => setTab(k)} data-tab={k}>
                {t(`tasks.tab.${k}`)}
                {k === 'logs' && logs.some((e) => e.level === 'error') && <span className="tdot" aria-hidden="true" />}
              </ActionButton>
            ))}
            <span className="t-grow" />
            <AdvTag text={t('tasks.advTag')} />
          </div>
          {tab === 'queue' && <QueueTable tasks={failedOnly ? tasks.filter((x) => x.status === 'failed') : tasks} paused={paused} t={t} />}
          {tab === 'logs' && <LogPanel entries={logs} filter={filter} setFilter={setFilter} focus={focus} />}
          {tab === 'perf' && <PerfPanel />}
        </section>
      )}
    </div>
  );
}

function ProblemsCard({ failed, retrying, items, advanced, t }: { failed: number; retrying: number; items: FailedItem[]; advanced: boolean; t: T }) {
  let sub = t('tasks.prob.sub', { count: failed, n: failed });
  if (retrying > 0) sub += t('tasks.prob.retrying', { n: retrying });
  if (failed > items.length) sub += t('tasks.prob.showing', { n: items.length });
  const techDetail = (code: string) => {
    appStore.getState().setMode('advanced');
    appStore.getState().go('tasks', { from: '任务中心 · 查看技术详情', detail: `日志：${code}` });
  };
  return (
    <section className="card tprob">
      <div className="card-h tprob-h">
        <AlertTriangle size={16} aria-hidden="true" />
        <div className="t-grow">
          <h3>{t('tasks.prob.title')}</h3>
          <div className="sub">{sub}</div>
        </div>
        {failed > 0 && <ActionButton id="tasks.retry" className="btn sm" onClick={() => void runCommand('index.retry_failed')}>{t('tasks.prob.retryAll')}</ActionButton>}
      </div>
      <div className="tprob-rows">
        {items.map((f) => (
          <div key={f.id} className="tprob-row" data-file-id={f.id}>
            <div className="t-grow">
              <b className="tprob-name"><WrappingName name={`${f.name ?? ''}${f.ext ? `.${f.ext}` : ''}`} /></b>
              <div className="small">{f.errCode === 'E_CORRUPT' ? t('tasks.prob.corrupt') : (localizeText(f.error, f.errorKey, f.errorArgs) ?? '')}</div>
              <div className="small muted"><ShieldCheck size={12} aria-hidden="true" /> {t('tasks.prob.safe')}</div>
              {advanced && (
                <div className="small muted tprob-adv">
                  <code>{f.errCode ?? ''}</code> <WrappingName name={f.path ?? ''} />{' · '}{t('tasks.prob.retries', { count: f.retries ?? 0, n: f.retries ?? 0 })}
                </div>
              )}
            </div>
            <div className="tprob-btns">
              <BusyActionButton id="tasks.reveal" className="btn ghost sm" onRun={() => runCommand('files.reveal', { id: f.id })}>{t('tasks.prob.reveal')}</BusyActionButton>
              {!advanced && (
                <ActionButton id="tasks.tech_detail" className="nlink small" onClick={() => techDetail(f.errCode ?? '')}>{t('tasks.prob.techDetail')}</ActionButton>
              )}
            </div>
          </div>
        ))}
      </div>
    </section>
  );
}

function statusColour(status: string): string {
  return taskStates[status]?.color ?? 'var(--c-ink-3)';
}

function Bar({ done, total, status }: { done: number; total: number; status: string }) {
  const pct = total > 0 ? Math.min(100, (done / total) * 100) : 0;
  const bg = status === 'done' ? 'var(--c-ok)' : status === 'failed' ? 'var(--c-bad)' : status === 'waiting_engine' ? 'var(--c-ai)' : undefined;
  return <span className="bar tbar"><span style={{ width: `${pct}%`, background: bg }} /></span>;
}

function StatusLabel({ status, t }: { status: string; t: T }) {
  return (
    <span className="tstatus small" style={{ color: statusColour(status) }}>
      {status === 'running' && <Loader2 size={11} className="spin" aria-hidden="true" />}
      {t(taskStates[status]?.label ?? 'state.task.queued')}
    </span>
  );
}

function ProgressCard({ tasks, paused, t }: { tasks: TaskItem[]; paused: boolean; t: T }) {
  const rows = progressRows(tasks);
  const sep = t('common.listSep');
  return (
    <section className="card tprog">
      <div className="card-h">
        <h3>{t('tasks.progress.title')}</h3>
        <div className="sub">{t('tasks.progress.sub')}</div>
      </div>
      {rows.length === 0 && <p className="muted tprog-empty">{t('tasks.progress.empty')}</p>}
      {rows.map((r) => {
        const note = r.kind === 'copy'
          ? r.tasks.map((x) => {
            const title = taskTitle(x);
            return x.title?.startsWith(COPY_TITLE) ? t('tasks.progress.copyTo', { where: x.title.slice(COPY_TITLE.length) }) : title;
          }).join(sep)
          : (r.tasks.map((x) => taskNote(x, t)).find((n) => n !== '') ?? '');
        const status = shownStatus(r.status, paused);
        return (
          <div key={r.kind} className="grow tprog-row" data-kind={r.kind}>
            <div className="gn">
              <b>{kindLabel(r.kind, t)}</b>
              {note !== '' && <span className="muted small tprog-note">{note}</span>}
            </div>
            <Bar done={r.done} total={r.total} status={status} />
            <span className="gc small">{countText(r.kind, r.done, r.total, (n) => formatNumber(n))}</span>
            <div className="gs">
              <StatusLabel status={status} t={t} />
              <CancelControl tasks={r.tasks} done={r.done} t={t} />
            </div>
          </div>
        );
      })}
    </section>
  );
}

async function oneByOne(cmd: string, ids: readonly string[]) {
  for (const id of ids) await runCommand(cmd, { id });
}

export function CancelControl({ tasks, done, t }: { tasks: TaskItem[]; done: number; t: T }) {
  const [asking, setAsking] = useState(false);
  const plan = cancelPlan(tasks);
  if (plan.kind === 'none') return null;
  if (plan.kind === 'mail') {
    return (
      <button type="button" className="nlink small" onClick={() => document.querySelector('[data-testid="mailb-tasks"]')?.scrollIntoView({ block: 'start' })}>
        {t('tasks.mailTasks')}
      </button>
    );
  }
  if (plan.kind === 'restart') {
    return <ActionButton id="tasks.resume" className="nlink small" onClick={() => void oneByOne('tasks.resume', plan.ids)}>{t('tasks.restart')}</ActionButton>;
  }
  if (!asking) return <ActionButton id="tasks.cancel" className="nlink small" onClick={() => setAsking(true)}>{t('common.cancel')}</ActionButton>;
  return (
    <span className="iconfirm" role="alertdialog">
      <span className="small">{t('confirm.taskCancel.q', { count: done, n: done })}</span>
      <ActionButton id="tasks.cancel_back" className="btn ghost sm" onClick={() => setAsking(false)}>{t('confirm.taskCancel.back')}</ActionButton>
      <ActionButton id="tasks.cancel_confirm" className="btn danger sm" onClick={() => { setAsking(false); void oneByOne('tasks.cancel', plan.ids); }}>
        {t('confirm.taskCancel.ok')}
      </ActionButton>
    </span>
  );
}

function QueueTable({ tasks, paused, t }: { tasks: TaskItem[]; paused: boolean; t: T }) {
  return (
    <div className="tqueue" role="region" aria-label={t('tasks.queue.aria')} tabIndex={0}>
      <table>
        <thead>
          <tr>
            {(['task', 'progress', 'doneTotal', 'failed', 'status', 'note', 'actions'] as const).map((k) => <th key={k}>{t(`tasks.queue.${k}`)}</th>)}
          </tr>
        </thead>
        <tbody>
          {tasks.map((x) => {
            const status = shownStatus(x.status, paused);
            return (
              <tr key={x.id} data-task-id={x.id}>
                <td><code>{x.kind}</code> {taskTitle(x)}</td>
                <td><Bar done={x.done} total={x.total} status={status} /></td>
                <td>{countText(x.kind, x.done, x.total, (n) => formatNumber(n))}</td>
                <td style={x.failed > 0 ? { color: 'var(--c-bad)' } : undefined}>{x.failed}</td>
                <td><StatusLabel status={status} t={t} /></td>
                <td className="small">{taskNote(x, t)}</td>
                <td><CancelControl tasks={[x]} done={x.done} t={t} /></td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
