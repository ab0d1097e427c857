// The page's views of saved mail copies: the copy row, the save dialog and the
// tasks page's card of copies still running or needing the user.

import { useState } from 'react';
import { Bookmark, FolderOpen, RefreshCw, TriangleAlert, X } from 'lucide-react';
import { ActionButton, BusyActionButton } from '../../actions/ActionButton';
import { localizeText } from '../../i18n/translate';
import { useTexts } from '../../i18n/useTexts';
import { useLayer } from '../../helpers/layers';
import { appStore } from '../../store/appStore';
import { saveMailCopy, signalMailIndexChanged, useMailIndexState, MAILB_PAGE, type MailCopyView, type MailIndexStateView, type MailSourceView } from './mailIndex';
import { MailIndexStatusBlock } from './MailIndexCards';
import { copyRow, preselectLocation, taskCopies, type StorageLocation } from './copies';
import { Spinner } from './pieces';

export function partsText(t: (k: string) => string, parts: readonly string[]): string {
  return parts.length > 0 ? parts.join(t('common.listSep')) : t('mailb.copyRow.noneYet');
}

export function MailCopyRow({ copy, locations, onCancel, onRetry, onOpen }: {
  copy: MailCopyView; locations: readonly StorageLocation[]; onCancel: () => void; onRetry: () => void; onOpen: () => unknown;
}) {
  const { t } = useTexts();
  const v = copyRow(copy);
  const loc = locations.find((l) => l.id === copy.locationId);
  const parts = partsText(t, copy.completedParts);
  return (
    <div className="mcopy" data-copy={copy.id}>
      <div>
        <Bookmark size={14} aria-hidden="true" />{' '}
        <b>{loc ? localizeText(loc.label, loc.labelKey, loc.labelArgs) : t('mailb.copyRow.noLocation')}</b>{' '}
        <span className="pill" data-status={copy.status}>{t(`mailb.copy.${copy.status}`)}</span>
      </div>
      <div className="mute">{t(v.textKey, { p: copy.progress, parts, err: copy.error || t('mailb.copyRow.noReason') })}</div>
      <div className="mcopy-actions">
        {v.open && <BusyActionButton id="mailb.open_copy" className="btn sm" onRun={async () => { await onOpen(); }}><FolderOpen size={14} aria-hidden="true" /> {t('mailb.copyRow.open')}</BusyActionButton>}
        {v.cancel && <ActionButton id="mailb.cancel_favorite" className="btn sm" onClick={onCancel}>{t('mailb.copyRow.cancel')}</ActionButton>}
        {v.retry && <ActionButton id="mailb.retry_favorite" className="btn sm" onClick={onRetry}><RefreshCw size={14} aria-hidden="true" /> {t('mailb.copyRow.retry')}</ActionButton>}
      </div>
    </div>
  );
}

function locationState(l: StorageLocation): string {
  if (l.status === 'ok') return l.isDefault ? 'mailb.fav.default' : 'mailb.fav.usable';
  return l.status === 'offline' ? 'mailb.fav.offline' : 'mailb.fav.disconnected';
}

export function SaveCopyDialog({ source, locations, onClose, onCreated }: {
  source: MailSourceView; locations: readonly StorageLocation[]; onClose: () => void; onCreated: () => void;
}) {
  const { t } = useTexts();
  const box = useLayer(onClose);
  const [chosen, setChosen] = useState<string | null>(() => preselectLocation(locations));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const confirm = async () => {
    if (!chosen) return;
    setBusy(true);
    setError(null);
    const r = await saveMailCopy(source.id, chosen);
    setBusy(false);
    if (!r.ok) {
      setError(r.msg);
      appStore.getState().toast('warn', r.msg);
      return;
    }
    appStore.getState().toast('ok', t('mailb.fav.created'));
    signalMailIndexChanged();
    onCreated();
  };
  return (
    <div className="modal-bg">
      <div ref={box} className="modal savedlg" role="dialog" aria-modal="true" aria-label={t('mailb.fav.aria')}>
        <div className="mh">
          <span className="title"><Bookmark size={16} aria-hidden="true" /> {t('mailb.fav.title')}</span>
          <button type="button" onClick={onClose} aria-label={t('common.close')}><X size={16} aria-hidden="true" /></button>
        </div>
        <div className="mbody">
          <p>{t('mailb.fav.lead')}<br />{source.subject}</p>
          {locations.length === 0 && <div className="mres bad"><TriangleAlert size={14} aria-hidden="true" /> {t('mailb.fav.noLocation')}</div>}
          {locations.map((l) => (
            <button key={l.id} type="button" className={l.id === chosen ? 'mloc on' : 'mloc'} disabled={l.status !== 'ok'} data-location={l.id}
              onClick={() => setChosen(l.id)}>
              <Bookmark size={14} aria-hidden="true" /> <b>{localizeText(l.label, l.labelKey, l.labelArgs)}</b> <span className="mute">{t(locationState(l))}</span>
            </button>
          ))}
        </div>
        {error && <div className="mres bad" role="alert">{error}</div>}
        <div className="mwnav">
          <button type="button" className="btn" onClick={onClose}>{t('common.cancel')}</button>
          <ActionButton id="mailb.favorite" className="btn primary" disabled={!chosen || busy} onClick={() => void confirm()}>
            {busy ? <><Spinner /> {t('mailb.fav.creating')}</> : t('mailb.fav.confirm')}
          </ActionButton>
        </div>
      </div>
    </div>
  );
}

export function MailSaveTasksBody({ state, loading, error, offset, setOffset }: {
  state: MailIndexStateView | null; loading: boolean; error: string | null; offset: number; setOffset: (n: number) => void;
}) {
  const { t } = useTexts();
  const head = (sub?: string) => (
    <div className="card-h mh">
      <span className="title"><Bookmark size={16} aria-hidden="true" /> {t('mailb.tasks.title')}</span>
      {sub && <span className="sub">{sub}</span>}
    </div>
  );
  if (!state) {
    return <div className="card" data-testid="mailb-tasks">{head()}<div className="card-b"><MailIndexStatusBlock loading={loading} error={error} /></div></div>;
  }
  const rows = taskCopies(state.copies);
  return (
    <div className="card" data-testid="mailb-tasks">
      {head(t('mailb.tasks.sub'))}
      <div className="card-b">
        {rows.length === 0 ? <div className="mute">{t('mailb.tasks.empty')}</div> : rows.map((c) => (
          <div key={c.id} className="mtask" data-copy={c.id}>
            <Bookmark size={14} aria-hidden="true" /> <b>{t(`mailb.copy.${c.status}`)}</b>
            <span className="mute">{t('mailb.tasks.done', { parts: partsText(t, c.completedParts) })}</span>
            <progress max={100} value={Math.max(0, Math.min(100, c.progress))} aria-label={t('mailb.tasks.progress')} />
            <ActionButton id="mailb.open_detail" className="link"
              onClick={() => appStore.getState().go('files', { from: '任务中心 · 邮件收藏任务', mailSourceId: c.sourceId })}>{t('mailb.view')}</ActionButton>
          </div>
        ))}
        {state.total > MAILB_PAGE && (
          <div className="mpager">
            <button type="button" className="btn sm" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - MAILB_PAGE))}>{t('mailb.page.prev')}</button>
            <span>{t('mailb.page.short', { page: Math.floor(offset / MAILB_PAGE) + 1 })}</span>
            <button type="button" className="btn sm" disabled={offset + state.sources.length >= state.total}
              onClick={() => setOffset(offset + MAILB_PAGE)}>{t('mailb.page.next')}</button>
          </div>
        )}
      </div>
    </div>
  );
}

export function MailSaveTasksCard() {
  const [offset, setOffset] = useState(0);
  const { state, loading, error } = useMailIndexState(undefined, offset, true);
  return <MailSaveTasksBody state={state} loading={loading} error={error} offset={offset} setOffset={setOffset} />;
}
