// "Save to…": one verified copy of each given file in each ticked storage
// location. Files stay where they are; the dialog closes as soon as the copy
// jobs are asked for, and their progress shows in the task list.

import { useEffect, useState } from 'react';
import { Loader2, Save, ShieldCheck, X } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';
import { localizeText } from '../../i18n/translate';
import { sizeText } from '../../helpers/size';
import { runCommand } from '../../helpers/commands';
import { appStore, useApp } from '../../store/appStore';
import type { SaveCopiesProps } from '../placeholders';
import { StorageIcon, storageKind } from '../files/storage';
import { breakableName } from '../../helpers/nameBreaks';
import { alreadySaved, firstTicks, nowConnected, startCommands, totalKB, type SaveLocation } from './savePlan';
import './save.css';

export function SaveCopiesDialog({ files, copies, onClose }: SaveCopiesProps) {
  const { t, tm, lang } = useTexts();
  const box = useLayer(onClose);
  const snap = useApp((s) => s.snap);
  const locations = (Array.isArray(snap?.storages) ? snap.storages : []).filter(
    (l): l is SaveLocation => typeof (l as SaveLocation)?.id === 'string');
  const [ticked, setTicked] = useState<string[]>(() => firstTicks(locations));
  const [waiting, setWaiting] = useState<string[]>([]);
  const [remember, setRemember] = useState(false);

  // A location the user signed in to is ticked as soon as the snapshot says it is ready.
  useEffect(() => {
    const done = nowConnected(waiting, locations);
    if (done.length === 0) return;
    setWaiting((w) => w.filter((id) => !done.includes(id)));
    setTicked((tk) => [...tk, ...done.filter((id) => !tk.includes(id))]);
  }, [snap]); // eslint-disable-line react-hooks/exhaustive-deps

  const ids = files.map((f) => f.id);
  const saved = alreadySaved(ids, copies);
  const size = sizeText(totalKB(files), false, lang);
  const cloud = ticked.some((id) => storageKind(locations.find((l) => l.id === id)?.kind).cloud);
  const toggle = (id: string) => setTicked((tk) => (tk.includes(id) ? tk.filter((x) => x !== id) : [...tk, id]));
  const connect = (id: string) => {
    setWaiting((w) => (w.includes(id) ? w : [...w, id]));
    void runCommand('storage.connect', { id });
  };
  const start = () => {
    for (const c of startCommands(ids, ticked, remember, locations)) void runCommand(c.cmd, c.args);
    onClose();
  };
  const manage = () => {
    onClose();
    appStore.getState().go('settings', { from: '保存到窗口', detail: '定位到“存储位置”', sec: 'storage' });
  };
  const one = files.length === 1 ? files[0] : undefined;

  return (
    <div className="modal-bg" onMouseDown={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div ref={box} className="modal savedlg" role="dialog" aria-modal="true" aria-label={t('files.tool.saveTo')}>
        <div className="mh">
          <h3><Save size={16} aria-hidden="true" /> {t('files.tool.saveTo')}</h3>
          <button type="button" aria-label={t('savedlg.cancel')} onClick={onClose}><X size={16} aria-hidden="true" /></button>
        </div>
        <div className="mbody">
          <p className="save-lead">
            {one
              ? tm('savedlg.leadOne', { name: breakableName(one.ext ? `${one.name}.${one.ext}` : one.name), size })
              : tm('savedlg.leadMany', { n: files.length, count: files.length, size })}
            {' '}<span className="muted">{t('savedlg.leadKeep', { count: files.length })}</span>
          </p>
          <div className="save-locs">
            {locations.map((l) => {
              const ok = l.status === 'ok';
              const k = storageKind(l.kind);
              const n = saved.get(l.id) ?? 0;
              return (
                <div key={l.id} className={ok ? 'save-loc' : 'save-loc dim'} data-location-id={l.id}>
                  <label className="save-toggle">
                    <input type="checkbox" data-action="save.toggle" disabled={!ok} checked={ticked.includes(l.id)} onChange={() => toggle(l.id)} />
                    <StorageIcon kind={l.kind} />
                    <span className="save-loc-text">
                      <span className="save-loc-name">
                        <b>{localizeText(l.label) ?? ''}</b>
                        {l.kind === 'local' && <span className="save-pill">{t('savedlg.default')}</span>}
                      </span>
                      <span className="muted small">
                        {ok ? `${t('savedlg.free', { target: l.target ?? '', gb: l.freeGB ?? '—' })}${l.note ? ` · ${l.note}` : ''}` : t(k.how)}
                      </span>
                    </span>
                  </label>
                  {n > 0 && <span className="muted small">{t('savedlg.already', { count: n })}</span>}
                  {l.status === 'not_connected' && (
                    <ActionButton id="save.connect" className="btn ghost sm" onClick={() => connect(l.id)}>{t('savedlg.connect')}</ActionButton>
                  )}
                  {l.status === 'connecting' && (
                    <span className="muted small"><Loader2 size={12} className="spin" aria-hidden="true" /> {t('savedlg.authWait')}</span>
                  )}
                  {l.status === 'offline' && <span className="muted small">{t('settings.storage.stOffline')}</span>}
                </div>
              );
            })}
          </div>
          {cloud && <p className="save-cloud"><ShieldCheck size={14} aria-hidden="true" /> <span>{tm('savedlg.cloudNote')}</span></p>}
        </div>
        <div className="save-foot">
          <label className="save-remember">
            <input type="checkbox" data-action="save.remember" checked={remember} onChange={() => setRemember((r) => !r)} />
            {t('savedlg.remember')}
          </label>
          <span className="save-grow" />
          {ticked.length > 0
            ? <span className="save-sum">{tm('savedlg.sum', {
              total: files.length * ticked.length, count: files.length * ticked.length,
              fw: t('savedlg.nFiles', { n: files.length, count: files.length }),
              lw: t('savedlg.nLocs', { n: ticked.length, count: ticked.length }),
            })}</span>
            : <span className="err">{t('savedlg.pickOne')}</span>}
          <ActionButton id="save.cancel" className="btn ghost" onClick={onClose}>{t('savedlg.cancel')}</ActionButton>
          <ActionButton id="save.confirm" className="btn" disabled={ticked.length === 0} onClick={start}>{t('savedlg.start')}</ActionButton>
        </div>
        <p className="muted small">
          {t('savedlg.foot')}{' '}
          <button type="button" className="nlink" onClick={manage}>{t('savedlg.manage')}</button>
        </p>
      </div>
    </div>
  );
}
