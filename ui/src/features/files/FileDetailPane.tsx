// Everything about one library file: facts, why its contents were not read,
// where it lives and every saved copy, and the actions on it.

import { useEffect, useState } from 'react';
import { Loader2, MapPin, ShieldCheck } from 'lucide-react';
import { ActionButton, BusyActionButton } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { localizeText } from '../../i18n/translate';
import { agoText, fileStateStyle, labelText, pagesLabel } from '../../helpers/labels';
import { sizeText } from '../../helpers/size';
import { callResult, openFileAt, runCommand } from '../../helpers/commands';
import { aiFeatures, appStore, useApp } from '../../store/appStore';
import { FindOriginalButton } from '../placeholders';
import { SMART_COLOURS } from '../areas/OrganizeArea';
import type { FileCopy, FileItem } from './fileList';
import { ExtBadge, type Location } from './FileRows';
import { IndexDetailsBlock } from './IndexDetailsBlock';
import { copyRow, StorageIcon } from './storage';
import { WrappingName } from '../../helpers/nameBreaks';

export interface SmartFolder {
  id: string;
  name?: string;
  color?: string;
  count?: number;
  newCount?: number;
  rule?: unknown;
}

export interface FileDetailProps {
  file: FileItem;
  copies: readonly FileCopy[];
  onSave: () => void;
  smartId?: string;
  pinned?: boolean;
}

export const fullName = (f: { name: string; ext: string }) => (f.ext ? `${f.name}.${f.ext}` : f.name);

/** The state box a file shows, if any. */
export function stateBox(file: FileItem, gdrive: boolean): 'failed' | 'gdrive' | 'cloud' | 'legacy' | null {
  if (file.state === 'failed') return 'failed';
  if (file.state === 'cloud') return gdrive ? 'gdrive' : 'cloud';
  if (file.state === 'legacy') return 'legacy';
  return null;
}

export function FileDetailPane({ file, copies, onSave, smartId, pinned }: FileDetailProps) {
  const { t, lang } = useTexts();
  const snap = useApp((s) => s.snap);
  const advanced = useApp((s) => s.mode === 'advanced');
  const [picker, setPicker] = useState(false);
  useEffect(() => setPicker(false), [file.id]);
  const locations = (Array.isArray(snap?.storages) ? snap.storages : []) as Location[];
  const locById = new Map(locations.map((l) => [l.id, l]));
  const mine = copies.filter((c) => c.fileId === file.id && locById.has(c.locationId));
  const sources = (Array.isArray(snap?.sources) ? snap.sources : []) as { id?: string; cloud?: string }[];
  const gdrive = sources.some((s) => s.id === file.sourceId && s.cloud === 'gdrive');
  const offline = file.state === 'offline';
  const isNote = typeof snap?.notesSourceId === 'string' && file.sourceId === snap.notesSourceId;
  const mail = file.mailCopy === true;
  const folders = (Array.isArray(snap?.smart) ? snap.smart : []) as SmartFolder[];
  const st = fileStateStyle(file, aiFeatures);
  const box = stateBox(file, gdrive);
  const full = fullName(file);
  const { toast, openNote } = appStore.getState();

  const pin = async (folder: SmartFolder) => {
    setPicker(false);
    const r = await callResult('smart.pin', { id: folder.id, fileId: file.id });
    if (r.ok) toast('ok', t('files.toast.pinned', { file: full, folder: folder.name ?? '' }));
    else toast('warn', r.msg);
  };

  return (
    <div className="fd" data-file-id={file.id}>
      <div className="fd-head">
        <ExtBadge ext={file.ext} big />
        <b className="fd-name"><WrappingName name={full} /></b>
        <span className="pill" style={{ color: st.color, background: st.bg }}>{t(st.label)}</span>
      </div>
      <dl className="fd-facts">
        <dt>{t('files.kv.size')}</dt>
        <dd>{sizeText(file.sizeKB ?? 0, false, lang)}</dd>
        <dt>{t(pagesLabel(file.ext))}</dt>
        <dd>{file.pages ? file.pages : '—'}</dd>
        <dt>{t('files.kv.modified')}</dt>
        <dd>{labelText(t, agoText(file.modifiedAt ?? 0, Date.now(), lang))}</dd>
      </dl>
      {box === 'failed' && (
        <div className="fd-box bad">
          <b>{t('files.fail.title')}</b>
          <p>{localizeText(file.error, file.errorKey, file.errorArgs) || t('files.fail.unknown')}</p>
          <p className="shield"><ShieldCheck size={13} aria-hidden="true" />{t('files.fail.safe')}</p>
          <ActionButton id="files.retry_failed" className="btn ghost sm" onClick={() => void runCommand('index.retry_failed')}>{t('files.retry')}</ActionButton>
        </div>
      )}
      {(box === 'gdrive' || box === 'cloud') && (
        <div className="fd-box">
          <b>{t(`files.${box === 'gdrive' ? 'gd' : 'cloud'}.title`)}</b>
          <p>{t(`files.${box === 'gdrive' ? 'gd' : 'cloud'}.body`)}</p>
          <p>{t(`files.${box === 'gdrive' ? 'gd' : 'cloud'}.how`)}</p>
        </div>
      )}
      {box === 'legacy' && (
        <div className="fd-box legacy-note">
          <b>{file.hasNewFormat ? t('files.legacy.hasNew') : t('state.legacyNote')}</b>
          <p>{t('files.legacy.body')}</p>
          <p>{t(file.hasNewFormat ? 'files.legacy.newSafe' : 'files.legacy.saveAs')}</p>
        </div>
      )}
      <h4>{t('files.where.title')}</h4>
      <div className="fd-where">
        <div className="fd-loc">
          <MapPin size={14} aria-hidden="true" />
          <span className="fd-loc-text">
            <b>{t(mail ? 'files.where.copyLoc' : 'files.where.orig')}</b>
            <span className="fd-path"><WrappingName name={file.path ?? ''} /></span>
          </span>
          {offline ? <span style={{ color: 'var(--c-off)' }}>{t('files.where.offline')}</span>
            : mail ? <span>{t('files.where.mailCopy')}</span>
              : <span style={{ color: 'var(--c-ok)' }}>{t('files.where.origFile')}</span>}
        </div>
        {mine.map((c) => {
          const loc = locById.get(c.locationId) as Location;
          const v = copyRow(c);
          return (
            <div key={c.id} className="fd-loc copy" data-copy-status={c.status}>
              <StorageIcon kind={loc.kind} />
              <span className="fd-loc-text">
                <b>{localizeText(loc.label) ?? ''}</b>
                <span className="fd-path">{v.pathKey ? t(v.pathKey) : <WrappingName name={v.path ?? ''} />}</span>
                {v.bar !== null && (
                  <span className="bar"><span style={{ width: `${v.bar}%`, background: v.barWarn ? 'var(--c-warn)' : undefined }} /></span>
                )}
              </span>
              <span className="fd-copy-st" style={{ color: v.color }}>
                {v.spinner && <Loader2 size={12} className="spin" aria-hidden="true" />}
                {t(v.label)}{v.percent}
              </span>
            </div>
          );
        })}
        {mine.length === 0 && <p className="muted">{t(mail ? 'files.where.noneMail' : 'files.where.none')}</p>}
      </div>
      <div className="fd-btns">
        {isNote && <ActionButton id="files.edit_note" className="btn ghost sm" onClick={() => openNote(file.id)}>{t('files.btn.editNote')}</ActionButton>}
        <BusyActionButton id="search.open_file" className="btn ghost sm" disabled={offline} title={mail ? t('files.btn.openCopyTitle') : undefined}
          onRun={() => openFileAt(file.id, full, 0)}>
          {t(mail ? 'files.btn.openCopy' : 'files.btn.open')}
        </BusyActionButton>
        <BusyActionButton id="search.reveal" className="btn ghost sm" disabled={offline} onRun={() => runCommand('files.reveal', { id: file.id })}>
          {t(mail ? 'files.btn.revealCopy' : 'files.btn.reveal')}
        </BusyActionButton>
        {file.mailOriginalAvailable === true && <FindOriginalButton fileId={file.id} />}
        <ActionButton id="files.save_to" className={isNote ? 'btn ghost sm' : 'btn sm'} onClick={onSave}>{t('files.tool.saveTo')}</ActionButton>
        {folders.length > 0 && (
          <ActionButton id="smart.pin" className="btn ghost sm" onClick={() => setPicker((p) => !p)}>{t('files.btn.pin')}</ActionButton>
        )}
      </div>
      {smartId && pinned && (
        <div className="fd-unpin">
          <ActionButton id="smart.unpin" className="btn ghost sm" onClick={() => void callResult('smart.unpin', { id: smartId, fileId: file.id })}>
            {t('files.btn.unpin')}
          </ActionButton>
          <span className="muted">{t('files.btn.unpinNote')}</span>
        </div>
      )}
      {picker && (
        <div className="fd-picker">
          <p className="muted">{t('files.pick.hint')}</p>
          {folders.map((f) => (
            <button key={f.id} type="button" className="fd-pick" data-action="smart.pin" onClick={() => void pin(f)}>
              <span className="dot" style={{ background: SMART_COLOURS[f.color ?? ''] ?? SMART_COLOURS.blue }} />
              {f.name ?? ''}
              <span className="muted">{t('files.pick.count', { n: f.count ?? 0, count: f.count ?? 0 })}</span>
            </button>
          ))}
        </div>
      )}
      {advanced && <IndexDetailsBlock file={file} />}
    </div>
  );
}
