// "Sort for me": the back end groups the indexed files by meaning (it needs
// the AI engine); the user ticks, renames and merges the proposed groups, and
// one command turns the ticked ones into smart folders. Nothing is saved
// before that, and no file is copied or moved.

import { useEffect, useMemo, useRef, useState } from 'react';
import { Check, Loader2, Sparkles, X } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';
import { callResult, runCommand } from '../../helpers/commands';
import { extColours } from '../../helpers/labels';
import { appStore, useApp } from '../../store/appStore';
import { SMART_COLOURS } from '../areas/OrganizeArea';
import { readFilesById } from '../files/readById';
import type { FileItem } from '../files/fileList';
import type { DialogProps } from '../placeholders';
import { clipName } from './editorModel';
import {
  applyStep, doneText, mergeTicked, neededIds, PEEK, readSuggestReply, SHOW_STEP, slices, type SuggestGroup, type SuggestReply,
} from './sortModel';
import './smart.css';

const LEVELS = ['coarse', 'medium', 'fine'] as const;
type Level = (typeof LEVELS)[number];

const fileName = (f: FileItem) => (f.ext ? `${f.name}.${f.ext}` : f.name);

export function SortSuggestionsDialog({ onClose }: DialogProps) {
  const { t, tm } = useTexts();
  const box = useLayer(() => onClose());
  const status = useApp((s) => (s.snap?.engine as { status?: string } | undefined)?.status);
  const recent = useApp((s) => s.snap?.recentFiles);
  const [level, setLevel] = useState<Level>('medium');
  const [reply, setReply] = useState<SuggestReply | null>(null);
  const [groups, setGroups] = useState<SuggestGroup[]>([]);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [othersOpen, setOthersOpen] = useState(false);
  const [othersShown, setOthersShown] = useState(SHOW_STEP);
  const [looked, setLooked] = useState<Map<string, FileItem>>(() => new Map());
  const live = useRef(true);
  const ask = useRef(0);
  const lookup = useRef(0);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // The snapshot's recent files win over records read earlier.
  const files = useMemo(() => {
    const m = new Map(looked);
    for (const f of Array.isArray(recent) ? recent : []) if (typeof (f as FileItem)?.id === 'string') m.set((f as FileItem).id, f as FileItem);
    return m;
  }, [looked, recent]);

  const ready = status === 'ready';
  useEffect(() => {
    if (!ready) return;
    const n = ++ask.current;
    setReply(null);
    setError('');
    void callResult('smart.suggest', { level }).then((r) => {
      if (!live.current || n !== ask.current) return;
      if (!r.ok) return setError(r.msg);
      const read = readSuggestReply(r.data);
      if (!read) return setError(t('state.meta.readFail'));
      setReply(read);
      setGroups(read.groups);
    });
  }, [level, ready]); // eslint-disable-line react-hooks/exhaustive-deps

  const need = neededIds(groups, reply?.other ?? [], othersOpen, othersShown, new Set(files.keys()));
  const needKey = need.join('\n');
  useEffect(() => {
    if (need.length === 0) return;
    const n = ++lookup.current;
    void (async () => {
      const read: FileItem[] = [];
      for (const part of slices(need)) {
        const r = await readFilesById(part);
        if (!live.current || n !== lookup.current) return;
        if (!r.ok) return setError(r.msg);
        read.push(...r.data);
      }
      setLooked((m) => {
        const next = new Map(m);
        for (const f of read) if (typeof f?.id === 'string') next.set(f.id, f);
        return next;
      });
    })();
  }, [needKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const patch = (key: string, p: Partial<SuggestGroup>) => setGroups((gs) => gs.map((g) => (g.key === key ? { ...g, ...p } : g)));
  const known = (ids: readonly string[]) => ids.map((id) => files.get(id)).filter((f): f is FileItem => f !== undefined);
  const sep = t('common.listSep');
  const ticked = groups.filter((g) => g.on).length;

  const apply = async () => {
    if (busy) return;
    const step = applyStep(groups, t);
    if (!step) return;
    if ('error' in step) return setError(step.error);
    setBusy(true);
    setError('');
    const r = await callResult<{ created?: { id?: string; name?: string }[] }>('smart.suggest_apply', { groups: step.groups });
    if (!live.current) return;
    setBusy(false);
    if (!r.ok) return setError(r.msg);
    const created = Array.isArray(r.data?.created) ? r.data.created : [];
    appStore.getState().toast('ok', doneText(created, step.groups, t));
    onClose(typeof created[0]?.id === 'string' ? created[0].id : undefined);
  };

  const install = () => {
    void runCommand('engine.install');
    onClose();
  };

  return (
    <div className="modal-bg" onClick={() => onClose()}>
      <div ref={box} className="modal smartdlg sgdlg" role="dialog" aria-modal="true" aria-labelledby="sg-title" onClick={(e) => e.stopPropagation()}>
        <div className="mh">
          <h3 id="sg-title"><Sparkles size={16} aria-hidden="true" color="var(--c-ai)" /> {t('smart.sg.title')}</h3>
          <button type="button" aria-label={t('smart.ed.cancel')} onClick={() => onClose()}><X size={16} aria-hidden="true" /></button>
        </div>
        <div className="mbody">
          <p className="muted">{tm('smart.sg.lead')}</p>
          {!ready ? (
            <div className="sg-notice" data-engine={status ?? ''}>
              <b>{t(status === 'installing' ? 'smart.sg.installing' : 'smart.sg.needEngine')}</b>
              <p>{t('smart.sg.needWhy')}{t(status === 'installing' ? 'smart.sg.needInstalling' : 'smart.sg.needSize')}</p>
              {status === 'not_installed' && (
                <ActionButton id="smart.suggest_install" className="btn" onClick={install}>{t('smart.sg.install')}</ActionButton>
              )}
            </div>
          ) : (
            <>
              <div className="sg-levels">
                <span>{t('smart.sg.level')}</span>
                {LEVELS.map((l) => (
                  <ActionButton key={l} id="smart.suggest_level" className={level === l ? 'chip on' : 'chip'} title={t(`smart.sg.lv.${l}Tip`)}
                    data-level={l} onClick={() => setLevel(l)}>
                    {level === l && <Check size={12} aria-hidden="true" />}{t(`smart.sg.lv.${l}`)}
                  </ActionButton>
                ))}
                <span className="muted small">{t(`smart.sg.lv.${level}Tip`)}</span>
              </div>
              {!reply && error !== '' && <p className="err" role="alert">{error}</p>}
              {!reply && error === '' && <p className="muted"><Loader2 size={14} className="spin" aria-hidden="true" /> {t('smart.sg.busy')}</p>}
              {reply && (
                <div className="sg-body">
                  <p>{tm('smart.sg.sum', {
                    files: t('smart.sg.nFiles', { count: reply.total }), n: groups.length, count: groups.length,
                    other: reply.other.length > 0 ? t('smart.sg.sumOther', { count: reply.other.length }) : '',
                  })}</p>
                  {reply.skipped > 0 && <p className="muted">{t('smart.sg.skipped', { count: reply.skipped })}</p>}
                  {groups.length === 0 && <p className="muted">{t('smart.sg.none')}</p>}
                  {groups.map((g) => {
                    const peek = known(g.files.slice(0, PEEK)).map(fileName).join(sep);
                    const members = g.open ? known(g.files.slice(0, g.shown)) : [];
                    return (
                      <div key={g.key} className="sg-card" data-group={g.key}>
                        <div className="sg-card-head">
                          <input type="checkbox" data-action="smart.suggest_pick" checked={g.on} aria-label={g.name}
                            onChange={() => patch(g.key, { on: !g.on })} />
                          <span className="dot" style={{ background: SMART_COLOURS[g.color] ?? SMART_COLOURS.blue }} />
                          <input name="group-name" value={g.name} onChange={(e) => patch(g.key, { name: clipName(e.target.value) })} />
                          <span className="muted small">{t('smart.sg.nFiles', { count: g.count })}</span>
                        </div>
                        <p className="small">
                          {tm('smart.sg.cond', { words: g.words.join(sep) })}
                          {g.byRule >= 0 && g.byRule < g.count && t('smart.sg.byHand', { count: g.count - g.byRule })}
                          {g.extra > 0 && t('smart.sg.extra', { count: g.extra })}
                        </p>
                        <button type="button" className="nlink" onClick={() => patch(g.key, { open: !g.open })}>
                          {g.open ? t('smart.sg.collapse') : t(g.files.length > PEEK ? 'smart.sg.peekMore' : 'smart.sg.peek', { names: peek })}
                        </button>
                        {g.open && (
                          <div className="sg-members">
                            {members.map((f) => (
                              <span key={f.id}>
                                <span className="extb" style={{ background: extColours[f.ext] ?? '#8a919c' }}>{(f.ext ?? '').toUpperCase()}</span> {fileName(f)}
                              </span>
                            ))}
                            {g.files.length > g.shown && (
                              <ActionButton id="smart.suggest_more" className="btn ghost sm" onClick={() => patch(g.key, { shown: g.shown + SHOW_STEP })}>
                                {t('smart.sg.more100')}
                              </ActionButton>
                            )}
                          </div>
                        )}
                      </div>
                    );
                  })}
                  {reply.other.length > 0 && (
                    <div className="sg-other">
                      <button type="button" className="nlink" onClick={() => setOthersOpen((o) => !o)}>
                        {t('smart.sg.other', { count: reply.other.length })}
                      </button>
                      {othersOpen && (
                        <p className="muted small">
                          {known(reply.other.slice(0, othersShown)).map(fileName).join(sep)}
                          {reply.other.length > othersShown && (
                            <ActionButton id="smart.suggest_more" className="btn ghost sm" onClick={() => setOthersShown((m) => m + SHOW_STEP)}>
                              {t('smart.sg.more100')}
                            </ActionButton>
                          )}
                        </p>
                      )}
                    </div>
                  )}
                  {error !== '' && <p className="err" role="alert">{error}</p>}
                </div>
              )}
            </>
          )}
        </div>
        <div className="smart-foot">
          {ready && reply && (
            <ActionButton id="smart.suggest_merge" className="btn ghost" disabled={ticked < 2} onClick={() => setGroups(mergeTicked)}>
              {t('smart.sg.merge')}
            </ActionButton>
          )}
          <ActionButton id="smart.cancel" className="btn ghost" onClick={() => onClose()}>{t('smart.ed.cancel')}</ActionButton>
          {ready && (
            <ActionButton id="smart.suggest_apply" className="btn" disabled={busy || ticked === 0} onClick={() => void apply()}>
              {busy && <Loader2 size={14} className="spin" aria-hidden="true" />}
              {t('smart.sg.apply', { count: ticked })}
            </ActionButton>
          )}
        </div>
      </div>
    </div>
  );
}
