// Settings about the machine: the local AI engine (install, reinstall,
// check), the system check with its repairs and the start-with-the-session
// card, and, in advanced mode, diagnostics (where the data lives, a database
// check, opening the data folder).

import { useEffect, useRef, useState } from 'react';
import { AlertTriangle, Check, Loader2 } from 'lucide-react';
import { ActionButton, AdvTag } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { formatNumber } from '../../i18n/format';
import { localizeText, stageLabel } from '../../i18n/translate';
import { callCommand } from '../../bridge/command';
import { errorText } from '../../bridge/errorText';
import { callResult, checkDatabase, openDataFolder, runCommand } from '../../helpers/commands';
import { appStore, useApp } from '../../store/appStore';

type T = (key: string, args?: Record<string, unknown>) => string;
const warn = (text: string) => appStore.getState().toast('warn', text);

interface Engine {
  status?: string;
  progress?: number;
  sizeMB?: number;
  error?: string;
  errorKey?: string;
  errorArgs?: Record<string, unknown>;
  stage?: string;
  stageId?: string;
  offlineKit?: boolean | null;  // null until the kit has been looked for
  parts?: { path: string; bytes: number }[];
}

/** The engine card's sub-line key while not ready and not broken. */
export function engineSubKey(e: Engine): string {
  const downloading = e.stageId ? e.stageId === 'download' : e.stage === '下载中';
  if (e.status === 'installing') return downloading || e.offlineKit !== true ? 'settings.engine.subDownloading' : 'settings.engine.subFromUsb';
  return e.offlineKit === true ? 'settings.engine.subUsbFound' : 'settings.engine.subFirstUse';
}

/** A component row: name (a catalogue key or a plain name), spec key, size in MB or null when nothing is installed for it. */
type Part = [string, string, number | null];

/**
 * The component table: the runtime and the inference library, which are not
 * installed with the engine, then each file the installation brings into place
 * (from the snapshot, which reads the kit's own list) with its size.
 */
export function engineParts(e: Engine): Part[] {
  const files: Part[] = (e.parts ?? []).map((p) => [
    p.path.split('/').pop() ?? p.path,
    p.path.startsWith('models/ocr/') ? 'settings.engine.partOcrSpec' : 'settings.engine.partBgeSpec',
    Math.max(0.1, Math.round(p.bytes / 1e5) / 10),
  ]);
  return [
    ['settings.engine.partPython', 'settings.engine.partPythonSpec', null],
    ['onnxruntime', 'settings.engine.partOnnxSpec', null],
    ...files,
  ];
}

export function EngineSection() {
  const { t } = useTexts();
  const e = (useApp((s) => s.snap?.engine) ?? {}) as Engine;
  const advanced = useApp((s) => s.mode === 'advanced');
  const [checking, setChecking] = useState(false);
  const [checkErr, setCheckErr] = useState<string | null>(null);
  const engineErr = localizeText(e.error, e.errorKey, e.errorArgs);
  const error = checkErr ?? engineErr ?? null;
  const repair = e.status === 'not_installed' && !!error;
  const stage = `${stageLabel(e) ?? t('settings.engine.downloading')}`;
  const check = async () => {
    setChecking(true);
    try {
      await callCommand('engine.check', {});
      setCheckErr(null);
    } catch (err) {
      const text = errorText(err);
      setCheckErr(text);
      warn(text);
    } finally {
      setChecking(false);
    }
  };
  const pill = repair ? ['pill badp', t('settings.engine.needsRepair')]
    : e.status === 'installing' ? ['pill off', `${stage} ${Math.round(e.progress ?? 0)}%`]
      : e.status === 'ready' ? ['pill okp', t('settings.engine.ready')] : ['pill off', t('settings.engine.notInstalled')];
  return (
    <>
      <section className="card set-card">
        <h3>{t('settings.engine.introTitle')}</h3>
        <p className="small muted">{t('settings.engine.introBody')}</p>
      </section>
      <section className="card set-card eng" data-engine={e.status ?? ''}>
        <div className="set-row">
          <b>{t('settings.engine.name')}</b>
          <span className={pill[0]}>{pill[1]}</span>
          <span className="set-grow" />
          {e.status === 'not_installed' && (
            <ActionButton id="settings.install_engine" className="btn ai sm" onClick={() => { setCheckErr(null); void runCommand('engine.install'); }}>
              {t(repair ? 'settings.engine.reinstall' : 'settings.engine.install')}
            </ActionButton>
          )}
          {e.status === 'ready' && (
            <>
              <ActionButton id="settings.engine_check" className="btn ghost sm" disabled={checking} onClick={() => void check()}>
                {checking ? <><Loader2 size={12} className="spin" aria-hidden="true" /> {t('settings.engine.checking')}</> : t('settings.engine.recheck')}
              </ActionButton>
              <Check size={16} color="var(--c-ok)" aria-hidden="true" />
            </>
          )}
          {e.status === 'installing' && <Loader2 size={16} className="spin" aria-hidden="true" />}
        </div>
        {e.status === 'ready' && <p className="small muted">{t('settings.engine.readySub')}</p>}
        {repair && (
          <p className="small bad eng-err"><AlertTriangle size={13} aria-hidden="true" /> {error}<br /><i>{t('settings.engine.failHint')}</i></p>
        )}
        {!repair && e.status !== 'ready' && <p className="small muted">{t(engineSubKey(e), { mb: e.sizeMB ?? 0 })}</p>}
      </section>
      {advanced && (
        <section className="card set-card">
          <h3>{t('settings.engine.partsTitle')} <AdvTag /></h3>
          <div className="set-table">
            <table>
              <thead><tr>{['colPart', 'colSpec', 'colSize', 'colState'].map((c) => <th key={c}>{t(`settings.engine.${c}`)}</th>)}</tr></thead>
              <tbody>
                {engineParts(e).map(([name, spec, mb]) => (
                  <tr key={name}>
                    <td>{name.startsWith('settings.') ? t(name) : name}</td>
                    <td>{t(spec)}</td>
                    <td>{mb === null ? '—' : t('settings.engine.about', { mb })}</td>
                    <td style={{ color: e.status === 'ready' ? 'var(--c-ok)' : 'var(--c-mute)' }}>
                      {e.status === 'ready' ? t('settings.engine.ready') : e.status === 'installing' ? stage : t('settings.engine.notInstalled')}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <p className="small muted">{t('settings.engine.processNote')}</p>
        </section>
      )}
    </>
  );
}

interface EnvItem { id: string; name: string; status: string; found?: string; need?: string; usedBy?: string; advice?: string; fix?: string }
interface EnvResult { items: EnvItem[]; problems: number; checkedAt: string }

const ENV_TAGS: Record<string, [string, string]> = {
  ok: ['var(--c-ok)', 'var(--c-ok-soft)'],
  missing: ['var(--c-bad)', 'var(--c-bad-soft, #fdecec)'],
  old: ['var(--c-bad)', 'var(--c-bad-soft, #fdecec)'],
  warn: ['var(--c-warn, #b26a00)', 'var(--c-warn-soft, #fff4e0)'],
  info: ['var(--c-off)', 'var(--c-off-soft)'],
};

export function EnvSection() {
  const { t, tm } = useTexts();
  const [result, setResult] = useState<EnvResult | null>(null);
  const [fixing, setFixing] = useState<string | null>(null);
  const live = useRef(true);
  const run = async () => {
    const r = await callResult<EnvResult>('env.check');
    if (!live.current) return;
    if (r.ok) setResult({ ...r.data, items: Array.isArray(r.data?.items) ? r.data.items : [] });
    else warn(r.msg);
  };
  useEffect(() => {
    live.current = true;
    void run();
    return () => { live.current = false; };
  }, []);
  const fix = async (id: string) => {
    setFixing(id);
    const r = await callResult<{ ok?: boolean; msg?: string }>('env.fix', { id });
    if (!live.current) return;
    if (!r.ok) warn(r.msg);
    else if (r.data?.ok === false) warn(r.data.msg ?? '');
    setFixing(null);
    void run();
  };
  return (
    <>
      <section className="card set-card">
        <h3>{t('settings.env.introTitle')}</h3>
        <p className="small muted">{tm('settings.env.introBody')}</p>
      </section>
      <AutostartCard t={t} />
      <section className="card set-card env">
        <div className="set-row">
          <b>{t('settings.env.result')}</b>
          {result ? (
            <span className="small env-sum">
              {result.problems > 0
                ? <b className="bad">{t('settings.env.problems', { count: result.problems })}</b>
                : <b style={{ color: 'var(--c-ok)' }}>{t('settings.env.allReady')}</b>}
              {' '}{t('settings.env.checkedAt', { at: result.checkedAt })}
            </span>
          ) : (
            <span className="small"><Loader2 size={12} className="spin" aria-hidden="true" /> {t('settings.env.checking')}</span>
          )}
          <span className="set-grow" />
          <ActionButton id="env.check" className="btn ghost sm" onClick={() => { setResult(null); void run(); }}>{t('settings.env.recheck')}</ActionButton>
        </div>
        {result?.items.map((it) => {
          const [fg, bg] = ENV_TAGS[it.status] ?? ENV_TAGS.info;
          return (
            <div key={it.id} className="env-item" data-env-id={it.id}>
              <b className="env-name">{it.name}</b>
              <div className="set-grow">
                <div className="small"><span className="pill" style={{ color: fg, background: bg }}>{t(`settings.env.tag.${it.status}`)}</span> {it.found ?? ''}</div>
                <div className="small muted">{t('settings.env.usedNeed', { usedBy: it.usedBy ?? '', need: it.need ?? '' })}</div>
                {it.advice ? <div className="small muted">{t('settings.env.advice', { advice: it.advice })}</div> : null}
              </div>
              {it.fix && (
                <ActionButton id="env.fix" className="btn sm" disabled={fixing !== null} onClick={() => void fix(it.fix!)}>
                  {fixing === it.fix ? <><Loader2 size={12} className="spin" aria-hidden="true" /> {t('settings.env.installing')}</> : t('settings.env.fix')}
                </ActionButton>
              )}
            </div>
          );
        })}
        <p className="small muted">{t('settings.env.note')}</p>
      </section>
    </>
  );
}

interface Autostart { supported: boolean; wanted: boolean; on: boolean; blocked: boolean; blocker: string; command?: string }

/** How long after switching on the entry is read again, to catch software that removes it. */
export const AUTOSTART_RECHECK_MS = 3000;

export function autostartStatusKey(s: Autostart | null): string {
  if (!s) return 'settings.auto.reading';
  if (!s.supported) return 'settings.auto.unsupported';
  if (s.blocked) return 'settings.auto.blocked';
  if (s.wanted && !s.on && s.blocker) return 'settings.auto.blockedBy';
  if (s.wanted && !s.on) return 'settings.auto.removed';
  return s.on ? 'settings.auto.on' : 'settings.auto.off';
}

function AutostartCard({ t }: { t: T }) {
  const [state, setState] = useState<Autostart | null>(null);
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    void callResult<Autostart>('autostart.get').then((r) => {
      if (!live.current) return;
      if (r.ok) setState(r.data);
      else warn(r.msg);
    });
    return () => { live.current = false; };
  }, []);
  const set = async (on: boolean) => {
    setBusy(true);
    const r = await callResult<Autostart>('autostart.set', { on });
    if (!live.current) return;
    setBusy(false);
    if (!r.ok) {
      warn(r.msg);
      return;
    }
    setState(r.data);
    appStore.getState().toast('ok', t(on ? 'settings.auto.toastOn' : 'settings.auto.toastOff'));
    if (!on) return;
    setTimeout(() => {
      if (!live.current) return;
      void callResult<Autostart>('autostart.get').then((again) => {
        if (!live.current || !again.ok) return;
        setState(again.data);
        const s = again.data;
        if (s.wanted && !s.on && !s.blocked) warn(s.blocker ? t('settings.auto.toastBlockedBy', { blocker: s.blocker }) : t('settings.auto.toastRemoved'));
      });
    }, AUTOSTART_RECHECK_MS);
  };
  const spin = <Loader2 size={12} className="spin" aria-hidden="true" />;
  return (
    <section className="card set-card" data-group="autostart">
      <h3>{t('settings.auto.title')}</h3>
      <p className="small auto-status">{t(autostartStatusKey(state), { blocker: state?.blocker ?? '' })}</p>
      {state?.supported && <p className="small muted">{t('settings.auto.securityTip')}</p>}
      <div className="set-btns">
        {state?.supported && state.wanted && !state.on ? (
          <>
            <ActionButton id="settings.autostart_toggle" className="btn sm" disabled={busy} onClick={() => void set(true)}>{busy ? spin : t('settings.auto.reEnable')}</ActionButton>
            <ActionButton id="settings.autostart_off" className="btn ghost sm" disabled={busy} onClick={() => void set(false)}>{t('common.turnOff')}</ActionButton>
          </>
        ) : (
          <ActionButton id="settings.autostart_toggle" className="btn ghost sm" disabled={!state || !state.supported || busy} onClick={() => void set(!state?.on)}>
            {busy ? spin : t(state?.on ? 'common.turnOff' : 'common.turnOn')}
          </ActionButton>
        )}
      </div>
    </section>
  );
}

type Outcome = { ok: boolean; text: string } | null;

export function DiagSection() {
  const { t, lang } = useTexts();
  const snap = useApp((s) => s.snap);
  const [checking, setChecking] = useState(false);
  const [opening, setOpening] = useState(false);
  const [checkOut, setCheckOut] = useState<Outcome>(null);
  const [openOut, setOpenOut] = useState<Outcome>(null);
  const files = (snap?.fileSummary as { total?: number } | undefined)?.total ?? 0;
  const sources = Array.isArray(snap?.sources) ? snap.sources.length : 0;
  const copies = (snap?.copySummary as { total?: number } | undefined)?.total ?? 0;
  const records = t('settings.diag.recordsValue', {
    files: t('unit.file', { count: files, n: formatNumber(files, lang) }),
    sources: t('unit.source', { count: sources, n: sources }),
    copies: t('unit.copy', { count: copies, n: formatNumber(copies, lang) }),
  });
  const check = async () => {
    setChecking(true);
    setCheckOut(null);
    const r = await checkDatabase();
    setChecking(false);
    if (r.ok) setCheckOut({ ok: true, text: t('settings.diag.checkOk') });
    else {
      setCheckOut({ ok: false, text: r.msg });
      warn(r.msg);
    }
  };
  const open = async () => {
    setOpening(true);
    const r = await openDataFolder();
    setOpening(false);
    if (r.ok) setOpenOut({ ok: true, text: t('settings.diag.openOk', { path: (r.data as { path?: string } | null)?.path ?? '' }) });
    else {
      setOpenOut({ ok: false, text: r.msg });
      warn(r.msg);
    }
  };
  const facts: [string, string][] = [
    ['settings.diag.dataDir', t('settings.diag.dataDirReal')],
    ['settings.diag.db', t('settings.diag.dbValue')],
    ['settings.diag.records', records],
    ['settings.diag.log', t('settings.diag.logValue')],
    ['settings.diag.workspace', t('settings.diag.workspaceValue')],
  ];
  return (
    <>
      <section className="card set-card">
        <h3>{t('settings.sec.diag')} <AdvTag /></h3>
        <p className="small muted">{t('settings.diag.intro')}</p>
      </section>
      <section className="card set-card diag">
        <dl className="diag-facts small">
          {facts.map(([k, v]) => <div key={k}><dt>{t(k)}</dt><dd>{v}</dd></div>)}
        </dl>
        <div className="set-btns">
          <ActionButton id="diag.check" className="btn ghost sm" disabled={checking} onClick={() => void check()}>
            {checking ? <><Loader2 size={12} className="spin" aria-hidden="true" /> {t('settings.diag.checking')}</> : t('settings.diag.check')}
          </ActionButton>
          <ActionButton id="diag.open_dir" className="btn ghost sm" disabled={opening} onClick={() => void open()}>
            {t(opening ? 'settings.diag.opening' : 'settings.diag.openDir')}
          </ActionButton>
        </div>
        {checkOut && <p role="status" className={checkOut.ok ? 'small muted diag-check' : 'small bad diag-check'}>{checkOut.text}</p>}
        {openOut && <p role="status" className={openOut.ok ? 'small muted diag-open' : 'small bad diag-open'}>{openOut.text}</p>}
        <p className="small muted">{t('settings.diag.note')}</p>
      </section>
    </>
  );
}
