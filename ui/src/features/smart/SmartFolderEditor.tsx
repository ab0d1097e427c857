// The dialog that creates a smart folder or changes one: name, colour and the
// five groups of conditions, with a live preview of what matches now. It
// never copies or moves a file; a save answers the folder's id to the opener.

import { useEffect, useMemo, useRef, useState } from 'react';
import { Check, FolderHeart, Loader2, X } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';
import { formatNumber } from '../../i18n/format';
import { itemLabel } from '../../i18n/translate';
import { callResult } from '../../helpers/commands';
import { extColours } from '../../helpers/labels';
import { useApp } from '../../store/appStore';
import { SMART_COLOURS } from '../areas/OrganizeArea';
import type { SmartEditorProps } from '../placeholders';
import { EXT_GROUPS, whyText, type Why } from './smartText';
import {
  chooseTime, clampDays, clipName, currentRule, dateField, dayBound, extGroupOn, hasCondition, initEditor, optionDays,
  PreviewScheduler, saveStep, toggleExtGroup, DAYS_MAX, DAYS_MIN, type EditorState,
} from './editorModel';
import './smart.css';
import { WrappingName } from '../../helpers/nameBreaks';

const TIME_OPTIONS = [
  [null, 'smart.ed.tAny'], ['added_days', 'smart.ed.tAdded'], ['modified_days', 'smart.ed.tModified'],
  ['this_year', 'smart.ed.tThisYear'], ['range', 'smart.ed.tRange'],
] as const;

interface PreviewFile {
  id?: string;
  name?: string;
  ext?: string;
  why?: Why;
}

interface Preview {
  count?: number;
  wide?: boolean;
  pendingOcr?: number;
  files?: PreviewFile[];
}

type SourceLike = { id: string; label?: string; labelKey?: string; labelArgs?: Record<string, unknown> };

export function SmartFolderEditor({ initial, onClose }: SmartEditorProps) {
  const { t, tm, lang } = useTexts();
  const box = useLayer(() => close());
  const snapSmart = useApp((s) => s.snap?.smart);
  const snapSources = useApp((s) => s.snap?.sources);
  const folders = useMemo(() => (Array.isArray(snapSmart) ? snapSmart : [])
    .filter((f): f is { id: string; name?: string } => typeof (f as { id?: unknown })?.id === 'string'), [snapSmart]);
  const sources = (Array.isArray(snapSources) ? snapSources : [])
    .filter((s): s is SourceLike => typeof (s as SourceLike)?.id === 'string');
  const [s, setS] = useState<EditorState>(() => initEditor(initial));
  const [preview, setPreview] = useState<{ answer: unknown | null; error: string }>({ answer: null, error: '' });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const live = useRef(true);
  const rule = currentRule(s);
  const cond = hasCondition(rule);
  const editing = initial.id !== undefined;

  const scheduler = useMemo(() => new PreviewScheduler(
    (r) => callResult('smart.preview', { rule: r }),
    (p) => setPreview(p),
  ), []);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      scheduler.stop();
    };
  }, [scheduler]);
  const ruleKey = JSON.stringify(rule);
  useEffect(() => scheduler.update(rule), [ruleKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const set = (patch: Partial<EditorState>) => setS((x) => ({ ...x, ...patch }));
  const close = () => onClose();

  const save = async () => {
    if (busy) return;
    setError('');
    const step = saveStep(s, initial, folders, t);
    if ('error' in step) return setError(step.error);
    setBusy(true);
    const r = await callResult<{ id?: string }>(step.cmd, step.args);
    if (!live.current) return;
    setBusy(false);
    if (!r.ok) return setError(r.msg);
    const id = editing ? initial.id : typeof r.data?.id === 'string' ? r.data.id : typeof r.data === 'string' ? r.data : undefined;
    onClose(id);
  };

  const p = (preview.answer ?? null) as Preview | null;
  const listed = (Array.isArray(p?.files) ? p.files : []).filter((f) => typeof f?.name === 'string' && typeof f?.ext === 'string');
  const count = typeof p?.count === 'number' ? p.count : 0;
  const time = s.time;

  return (
    <div className="modal-bg" onClick={close}>
      <div ref={box} className="modal smartdlg" role="dialog" aria-modal="true" aria-labelledby="smart-ed-title" onClick={(e) => e.stopPropagation()}>
        <div className="mh">
          <h3 id="smart-ed-title"><FolderHeart size={16} aria-hidden="true" /> {t(editing ? 'smart.ed.titleEdit' : 'smart.ed.titleNew')}</h3>
          <button type="button" aria-label={t('smart.ed.cancel')} onClick={close}><X size={16} aria-hidden="true" /></button>
        </div>
        <div className="mbody">
          <p className="muted">{tm('smart.ed.lead')}</p>
          <div className="smart-grid">
            <div className="smart-form">
              <label className="smart-field">
                <span>{t('smart.ed.name')}</span>
                <input name="name" value={s.name} placeholder={t('smart.ed.namePh')} onChange={(e) => set({ name: clipName(e.target.value) })} />
              </label>
              <div className="smart-field">
                <span>{t('smart.ed.color')}</span>
                <div className="swatches">
                  {Object.entries(SMART_COLOURS).map(([name, hex]) => (
                    <button key={name} type="button" className={s.color === name ? 'swatch on' : 'swatch'} title={name} aria-label={name}
                      data-color={name} style={{ background: hex }} onClick={() => set({ color: name })}>
                      {s.color === name && <Check size={12} color="#fff" aria-hidden="true" />}
                    </button>
                  ))}
                </div>
              </div>
              <h4>{t('smart.ed.h1')} <small className="muted">{t('smart.ed.h1Hint')}</small></h4>
              <input name="words" value={s.words} placeholder={t('smart.ed.wordsPh')} onChange={(e) => set({ words: e.target.value })} />
              <label className="smart-switch">
                <input type="checkbox" data-action="smart.cond" checked={s.onlyName} onChange={() => set({ onlyName: !s.onlyName })} />
                {t('smart.ed.onlyName')}
              </label>
              <label className="smart-switch">
                <input type="checkbox" data-action="smart.cond" checked={s.syn} onChange={() => set({ syn: !s.syn })} />
                {t('smart.ed.syn')}
              </label>
              <h4>{t('smart.ed.h2')} <small className="muted">{t('smart.ed.h2Hint')}</small></h4>
              <input name="exclude" value={s.exclude} placeholder={t('smart.ed.exclPh')} onChange={(e) => set({ exclude: e.target.value })} />
              <h4>{t('smart.ed.h3')} <small className="muted">{t('smart.ed.h3Hint')}</small></h4>
              <div className="chips">
                {EXT_GROUPS.map((g, i) => (
                  <ActionButton key={g.exts[0]} id="smart.cond" className={extGroupOn(s.exts, i) ? 'chip on' : 'chip'} data-ext={g.exts[0]}
                    onClick={() => set({ exts: toggleExtGroup(s.exts, i) })}>{g.key ? t(g.key) : g.label}</ActionButton>
                ))}
              </div>
              <h4>{t('smart.ed.h4')} <small className="muted">{t('smart.ed.h4Hint')}</small></h4>
              <div className="chips">
                {sources.length === 0 && <span className="muted">{t('smart.ed.noSources')}</span>}
                {sources.map((src) => {
                  const on = s.sources.includes(src.id);
                  return (
                    <ActionButton key={src.id} id="smart.cond" className={on ? 'chip on' : 'chip'} data-source-id={src.id}
                      onClick={() => set({ sources: on ? s.sources.filter((x) => x !== src.id) : [...s.sources, src.id] })}>
                      {itemLabel(src) ?? ''}
                    </ActionButton>
                  );
                })}
              </div>
              <h4>{t('smart.ed.h5')}</h4>
              <div className="chips">
                {TIME_OPTIONS.map(([kind, key]) => {
                  const on = (time?.kind ?? null) === kind;
                  return (
                    <ActionButton key={key} id="smart.cond" className={on ? 'chip on' : 'chip'} data-time={kind ?? 'none'}
                      onClick={() => set({ time: chooseTime(kind) })}>
                      {t(key, kind === 'added_days' || kind === 'modified_days' ? { count: optionDays(kind, time) } : {})}
                    </ActionButton>
                  );
                })}
              </div>
              {(time?.kind === 'added_days' || time?.kind === 'modified_days') && (
                <label className="smart-days">
                  {t('smart.ed.days')}
                  <input type="number" name="days" min={DAYS_MIN} max={DAYS_MAX} value={typeof time.days === 'number' ? time.days : 7}
                    data-action="smart.cond" onChange={(e) => set({ time: { ...time, days: clampDays(e.target.value) } })} />
                  {t('smart.ed.daysUnit')}
                </label>
              )}
              {time?.kind === 'range' && (
                <div className="smart-days">
                  <label>{t('smart.ed.from')}{' '}
                    <input type="date" name="from" value={dateField(time.from)} data-action="smart.cond"
                      onChange={(e) => set({ time: { ...time, from: dayBound(e.target.value, false) } })} />
                  </label>
                  <label>{t('smart.ed.to')}{' '}
                    <input type="date" name="to" value={dateField(time.to)} data-action="smart.cond"
                      onChange={(e) => set({ time: { ...time, to: dayBound(e.target.value, true) } })} />
                  </label>
                </div>
              )}
            </div>
            <div className="smart-preview" aria-live="polite">
              <h4>{t('smart.ed.preview')}</h4>
              {!cond ? <p className="muted" data-preview="empty">{t('smart.ed.pvEmpty')}</p>
                : preview.error !== '' ? <p className="err">{preview.error}</p>
                  : p ? (
                    <div data-preview="answer">
                      <p>{tm('smart.ed.pvCount', { n: formatNumber(count, lang), count })}</p>
                      {p.wide === true && <p className="warn">{t('smart.ed.pvWide')}</p>}
                      {(p.pendingOcr ?? 0) > 0 && <p className="muted">{t('smart.ed.pvOcr', { count: p.pendingOcr })}</p>}
                      {listed.map((f, i) => (
                        <div key={f.id ?? i} className="pv-row">
                          <span className="extb" style={{ background: extColours[f.ext ?? ''] ?? '#8a919c' }}>{(f.ext ?? '').toUpperCase()}</span>
                          <b><WrappingName name={`${f.name}.${f.ext}`} /></b>
                          <span className="muted small pv-why">{whyText(f.why, `${f.name}.${f.ext}`, t)}</span>
                        </div>
                      ))}
                      {count > listed.length && <p className="muted small">{t('smart.ed.pvFirst', { count: listed.length })}</p>}
                      {count === 0 && <p className="muted">{t('smart.ed.pvZero')}</p>}
                    </div>
                  ) : <p className="muted"><Loader2 size={14} className="spin" aria-hidden="true" /> {t('smart.ed.pvBusy')}</p>}
            </div>
          </div>
        </div>
        {error !== '' && <p className="err smart-err" role="alert">{error}</p>}
        <div className="smart-foot">
          <ActionButton id="smart.cancel" className="btn ghost" onClick={close}>{t('smart.ed.cancel')}</ActionButton>
          <ActionButton id="smart.save" className="btn" disabled={busy} onClick={() => void save()}>
            {busy && <Loader2 size={14} className="spin" aria-hidden="true" />}
            {t(editing ? 'smart.ed.save' : 'smart.ed.create')}
          </ActionButton>
        </div>
      </div>
    </div>
  );
}
