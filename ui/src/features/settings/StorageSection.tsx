// Settings → storage locations: where extra copies of files go. Each location
// with its status, default tick, connection and removal; drives plugged in
// since are offered every 3 s while the section is shown; any drive or folder
// can be added through the folder picker.

import { useEffect, useState } from 'react';
import { Loader2, TriangleAlert, X } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';
import { localizeText, storageStatusText } from '../../i18n/translate';
import { BRAND } from '../../i18n/brand';
import { IN_APP } from '../../bridge/command';
import { pickFolder } from '../../bridge/pickFolder';
import { callResult, runCommand } from '../../helpers/commands';
import { useApp } from '../../store/appStore';
import { StorageIcon, storageKind } from '../files/storage';

/** How often newly plugged-in drives are looked for. */
export const DETECT_MS = 3000;

interface StorageItem {
  id: string;
  kind: string;
  label?: string;
  labelKey?: string;
  labelArgs?: Record<string, unknown>;
  target?: string;
  status: string;
  isDefault?: boolean;
  account?: string;
  freeGB?: number | null;  // null until the drive has answered
  note?: string;
  noteKey?: string;
  noteArgs?: Record<string, unknown>;
  savedCopies?: number;
}
interface Detected { path: string; freeGB: number }
interface Removal { id: string; label: string; count: number }

export async function addDrive(path: string, setDetected: (f: (d: Detected[]) => Detected[]) => void) {
  await runCommand('storage.add_removable', { path });
  // gone from the offers whatever the outcome: a refused drive is offered again by the next look
  setDetected((d) => d.filter((x) => x.path !== path));
}

export function StorageSection() {
  const { t, tm } = useTexts();
  const raw = useApp((s) => s.snap?.storages);
  const items = (Array.isArray(raw) ? raw : []).filter((s): s is StorageItem => typeof (s as StorageItem)?.id === 'string');
  const [detected, setDetected] = useState<Detected[]>([]);
  const [removal, setRemoval] = useState<Removal | null>(null);
  const removalBox = useLayer(() => setRemoval(null), undefined, removal !== null);
  const count = items.length;
  useEffect(() => {
    if (!IN_APP) return undefined;
    let live = true;
    const look = async () => {
      const r = await callResult('storage.detect');
      if (live && r.ok && Array.isArray(r.data)) setDetected((r.data as Detected[]).filter((d) => typeof d?.path === 'string'));
    };
    void look();
    const timer = setInterval(() => void look(), DETECT_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [count]);
  const addPicked = async () => {
    const path = await pickFolder(t('settings.storage.pickTitle'));
    if (typeof path === 'string' && path !== '') await addDrive(path, setDetected);
  };
  return (
    <>
      <section className="card set-card">
        <h3>{t('settings.storage.introTitle')}</h3>
        <p className="small muted">{t('settings.storage.introLocal')} {tm('settings.storage.introReadWrite')}</p>
      </section>
      {items.map((s) => {
        const k = storageKind(s.kind);
        const label = localizeText(s.label, s.labelKey, s.labelArgs) ?? '';
        const ok = s.status === 'ok';
        const saved = s.savedCopies ?? 0;
        const pill = ok ? t(k.cloud ? 'settings.storage.stConnected' : 'settings.storage.stOk') : storageStatusText(t, s.status);
        const pillClass = ok ? 'pill okp' : s.status === 'connecting' ? 'pill prip' : 'pill off';
        const note = localizeText(s.note, s.noteKey, s.noteArgs);
        return (
          <section key={s.id} className="card set-card stor" data-storage-id={s.id} data-kind={s.kind}>
            <div className="set-row">
              <StorageIcon kind={s.kind} />
              <b className="stor-name">{label}</b>
              <span className={pillClass}>{pill}</span>
            </div>
            <p className="small muted">
              {ok
                ? t('settings.storage.okLine', { target: s.account ? `${s.target ?? ''} · ${s.account}` : (s.target ?? ''), free: s.freeGB ?? '—', count: saved })
                : t(k.how)}
            </p>
            {note && <p className="small">{t('settings.storage.limit', { note })}</p>}
            {s.kind === 'gdrive' && <p className="small muted">{t('settings.storage.gdriveScope')}</p>}
            {s.kind === 'baidu' && <p className="small muted">{t('settings.storage.baiduScope')}</p>}
            <div className="set-btns">
              <span className="stor-tick small">
                <input type="checkbox" checked={s.isDefault === true} disabled={!ok} readOnly tabIndex={-1} aria-hidden="true" />
                <ActionButton id="storage.default" className="nlink" disabled={!ok}
                  onClick={() => void runCommand('storage.set_default', { id: s.id, on: !s.isDefault })}>{t('settings.storage.defaultTick')}</ActionButton>
              </span>
              {k.cloud && s.status === 'not_connected' && (
                <ActionButton id="storage.connect" className="btn sm" onClick={() => void runCommand('storage.connect', { id: s.id })}>{t('settings.storage.connect')}</ActionButton>
              )}
              {k.cloud && s.status === 'connecting' && <span className="small"><Loader2 size={12} className="spin" aria-hidden="true" /> {t('settings.storage.waitBrowser')}</span>}
              {k.cloud && ok && (
                <ActionButton id="storage.disconnect" className="btn ghost sm" onClick={() => void runCommand('storage.disconnect', { id: s.id })}>{t('settings.storage.disconnect')}</ActionButton>
              )}
              {!k.cloud && <span className="small muted">{t(s.kind === 'local' ? 'settings.storage.kindLocal' : 'settings.storage.kindUsb')}</span>}
              {s.kind !== 'local' && (
                <ActionButton id="storage.remove" className="btn ghost sm" onClick={() => setRemoval({ id: s.id, label, count: saved })}>{t('settings.storage.remove')}</ActionButton>
              )}
            </div>
          </section>
        );
      })}
      {detected.map((d) => (
        <section key={d.path} className="card set-card stor-found">
          <b>{t('settings.storage.detected', { path: d.path })}</b>
          <p className="small muted">{t('settings.storage.detectedSub', { free: d.freeGB, folder: BRAND.zh })}</p>
          <ActionButton id="storage.add_detected" className="btn sm" onClick={() => void addDrive(d.path, setDetected)}>{t('settings.storage.addDetected')}</ActionButton>
        </section>
      ))}
      <ActionButton id="storage.add_usb" className="btn ghost stor-add" onClick={() => void addPicked()}>{t('settings.storage.addUsb')}</ActionButton>
      {removal && (
        <div className="modal-bg">
          <div ref={removalBox} className="modal stor-confirm" role="alertdialog" aria-modal="true" aria-labelledby="stor-confirm-title">
            <div className="mh">
              <span className="title" id="stor-confirm-title"><TriangleAlert size={16} aria-hidden="true" /> {t('confirm.storageRemove.title', { name: removal.label })}</span>
              <button type="button" onClick={() => setRemoval(null)} aria-label={t('common.close')}><X size={16} aria-hidden="true" /></button>
            </div>
            <p className="mbody">{t('confirm.storageRemove.text', { count: removal.count })}</p>
            <div className="mwnav">
              <button type="button" className="btn ghost" onClick={() => setRemoval(null)}>{t('common.cancel')}</button>
              <ActionButton id="storage.remove" className="btn danger" onClick={() => { const id = removal.id; setRemoval(null); void runCommand('storage.remove', { id }); }}>
                {t('confirm.storageRemove.ok')}
              </ActionButton>
            </div>
          </div>
        </div>
      )}
    </>
  );
}
