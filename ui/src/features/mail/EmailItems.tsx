// The files page's "Email items" section: a paged list of mail sources beside
// the detail of the chosen one. The detail keeps the original message, the
// local index and the saved copies apart; every state shown is the core's.

import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { Bookmark, ExternalLink, Mail, RefreshCw, TriangleAlert, X } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { formatDateTime } from '../../i18n/format';
import { useTexts } from '../../i18n/useTexts';
import { focusOnce, useLayer } from '../../helpers/layers';
import { appStore, useApp } from '../../store/appStore';
import type { CmdResult } from '../../helpers/commands';
import { usePerfMark } from '../../helpers/perfMark';
import { translateMailText } from './mailTexts';
import {
  cancelMailCopy, deleteMailIndex, findSourceOriginal, MAILB_PAGE, mailSourceStatus, mailSourceStatuses, openMailCopy, reindexMail, retryMailCopy,
  signalMailIndexChanged, useMailIndexDetail, useMailIndexState, type MailIndexStateView, type MailSourceView,
} from './mailIndex';
import { MailIndexStatusBlock } from './MailIndexCards';
import { MailCopyRow, SaveCopyDialog } from './MailCopies';
import { copyLocations, type StorageLocation } from './copies';
import { Spinner } from './pieces';

export function MailIndexConfirmDialog({ title, text, confirmText, action, onClose }: {
  title: string; text: string; confirmText: string; action: () => void; onClose: () => void;
}) {
  const { t } = useTexts();
  const box = useLayer(onClose);
  return (
    <div className="modal-bg">
      <div ref={box} className="modal" role="alertdialog" aria-modal="true" aria-labelledby="mailb-confirm-title">
        <div className="mh">
          <span className="title" id="mailb-confirm-title"><TriangleAlert size={16} aria-hidden="true" /> {title}</span>
          <button type="button" onClick={onClose} aria-label={t('common.close')}><X size={16} aria-hidden="true" /></button>
        </div>
        <p className="mbody">{text}</p>
        <div className="mwnav">
          <button type="button" className="btn" onClick={onClose}>{t('common.cancel')}</button>
          <button type="button" className="btn danger" onClick={action}>{confirmText}</button>
        </div>
      </div>
    </div>
  );
}

/** The source, targets and copies of one source from a detail reply. */
export function detailParts(state: MailIndexStateView, sourceId: string) {
  const sel = state.selected;
  const source = sel?.source ?? state.sources.find((s) => s.id === sourceId);
  const targets = sel?.targets ?? state.targets.filter((x) => x.sourceId === sourceId);
  const copies = sel?.copies ?? state.copies.filter((x) => x.sourceId === sourceId);
  return { source, targets, copies };
}

export function MailObjectDetail({ sourceId, reveal, active = true }: { sourceId?: string; reveal?: object; active?: boolean }) {
  const loaded = useMailIndexDetail(sourceId, active);
  const storages = useApp((s) => s.snap?.storages);
  return <MailObjectDetailBody sourceId={sourceId} {...loaded} locations={copyLocations(storages)} reveal={reveal} />;
}

export function MailObjectDetailBody({ sourceId, state, loading, error, reload, locations, reveal }: {
  sourceId?: string; state: MailIndexStateView | null; loading: boolean; error: string | null; reload: () => void; locations: StorageLocation[];
  /** A request (another screen's) to show this source: once its detail is drawn it is scrolled into view and takes the focus, once per request. */
  reveal?: object;
}) {
  const { t, lang } = useTexts();
  const box = useRef<HTMLDivElement>(null);
  const revealed = useRef<object | undefined>(undefined);
  useEffect(() => {
    const el = box.current;
    if (!reveal || revealed.current === reveal || !el || el.dataset.source !== sourceId) return;
    revealed.current = reveal;
    el.scrollIntoView({ block: 'start' });
    focusOnce(el);
  });
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [cancelId, setCancelId] = useState<string | null>(null);
  const [reindexing, setReindexing] = useState(false);
  if (!sourceId) return <div className="empty">{t('mailb.detail.pick')}</div>;
  if (!state) return <MailIndexStatusBlock loading={loading} error={error} />;
  const { source, targets, copies } = detailParts(state, sourceId);
  if (!source) return <div className="mres bad" role="status">{t('mailb.detail.noSource')}</div>;

  const run = async (send: () => Promise<CmdResult<unknown>>, okText: string): Promise<boolean> => {
    const r = await send();
    if (!r.ok) {
      appStore.getState().toast('warn', r.msg || t('mailb.detail.notDone'));
      return false;
    }
    appStore.getState().toast('ok', okText);
    signalMailIndexChanged();
    reload();
    return true;
  };
  const reindex = async () => {
    setReindexing(true);
    const r = await reindexMail(source.id);
    setReindexing(false);
    if (!r.ok) {
      appStore.getState().toast('warn', r.msg);
      return;
    }
    if (r.data.held > 0) appStore.getState().toast('info', t('mailb.detail.reindexHeld'));
    else appStore.getState().toast('ok', t('mailb.detail.reindexed', { n: r.data.reindexed, count: r.data.reindexed })
      + t(r.data.downloaded ? 'mailb.detail.refetched' : 'mailb.detail.localOnly'));
    signalMailIndexChanged();
    reload();
  };

  const live = targets.some((x) => x.state !== 'deleted');
  const status = mailSourceStatus(source, targets, copies);
  const complete = copies.some((c) => c.status === 'complete');
  const canSave = copies.length === 0 || copies.some((c) => c.status !== 'complete' && c.status !== 'historical');
  const tile = (titleKey: string, valueKey: string, name: string) => (
    <div className="mailb-obj" data-obj={name}><span className="mute">{t(titleKey)}</span><b>{t(valueKey)}</b></div>
  );
  return (
    <div ref={box} className="mailb-detail" data-source={source.id}>
      <div className="mailb-dhead">
        <Mail size={16} aria-hidden="true" /> <span className="mute">{t('mailb.stat.sources')}</span>
        <b>{translateMailText(source.subject, 'subject', t, lang)}</b>
        <div className="mute">{source.fromAddr} · {source.at ? formatDateTime(source.at, lang.startsWith('en') ? 'en' : 'zh-CN') : t('mailb.noTime')}</div>
        <span className="pill" data-status={status}>{t(`mailb.status.${status}`)}</span>
      </div>
      <div className="mailb-objs">
        {tile('mailb.obj.original', !source.connected ? 'mailb.obj.disconnected' : source.originalAvailable ? 'mailb.obj.findable' : 'mailb.obj.noLocator', 'original')}
        {tile('mailb.obj.index', live ? 'mailb.obj.indexData' : 'mailb.obj.indexDeleted', 'index')}
        {tile('mailb.obj.copy', complete ? 'mailb.obj.copyFavorited' : status === 'historical' ? 'mailb.status.historical' : 'mailb.obj.copyNone', 'copy')}
      </div>
      {!source.connected && <div className="mres bad">{t('mailb.detail.disconnectedNote')}</div>}
      {source.legacySavedPath && <div className="mres bad">{t('mailb.detail.legacyNote')}</div>}
      <div className="mailb-actions">
        {source.originalAvailable && source.connected && (
          <ActionButton id="mailb.open_original" className="btn sm" onClick={() => void run(() => findSourceOriginal(source.id), t('mailb.toast.originalRequested'))}>
            <ExternalLink size={14} aria-hidden="true" /> {t('mail.orig.find')}
          </ActionButton>
        )}
        {!source.originalAvailable && <span className="mute">{t('mailb.detail.noGuess')}</span>}
        {canSave && (
          <ActionButton id="mailb.favorite" className="btn sm" onClick={() => setSaving(true)}>
            <Bookmark size={14} aria-hidden="true" /> {t('mailb.fav.title')}
          </ActionButton>
        )}
        <ActionButton id="mailb.reindex" className="btn sm" disabled={source.deleted || reindexing} onClick={() => void reindex()}>
          {reindexing ? <Spinner /> : <RefreshCw size={14} aria-hidden="true" />} {t('mailb.reindex')}
        </ActionButton>
      </div>
      <div className="mailb-targets">
        <b>{t('mailb.targets.title')}</b><span className="mute">{t('mailb.targets.sub')}</span>
        {targets.length === 0 && <div className="mute">{t('mailb.targets.empty')}</div>}
        {targets.map((x) => (
          <div key={x.id} className="mailb-target" data-target={x.id}>
            <span className="pill">{t(x.kind === 'body' ? 'mailb.targets.body' : 'mailb.targets.attachment')}</span>{' '}
            <b>{x.kind === 'body' ? translateMailText(x.label, 'label', t, lang) : x.label}</b>
            <span className="mute">{' · '}{t(`mailb.target.${x.state}`)}
              {x.kind === 'attachment' && <>{' · '}{x.pages ? t('mailb.targets.pages', { count: x.pages }) : t('mailb.targets.noPages')}</>}
            </span>{' '}
            <span className="mute">{x.ext || t('mailb.targets.bodyExt')}</span>
            {x.preview && <div className="mailb-preview">{x.preview}</div>}
            {x.error && <div className="bad">{t('mailb.targets.error', { err: translateMailText(x.error, 'error', t, lang) })}</div>}
          </div>
        ))}
      </div>
      <div className="mailb-copies">
        <b>{t('mailb.copies.title')}</b><span className="mute">{t('mailb.copies.sub')}</span>
        {copies.length === 0 && <div className="mute">{t('mailb.copies.empty')}</div>}
        {copies.map((c) => (
          <MailCopyRow key={c.id} copy={c} locations={locations}
            onOpen={() => run(() => openMailCopy(c.id), t('mailb.toast.openRequested'))}
            onRetry={() => void run(() => retryMailCopy(c.id), t('mailb.toast.retryCreated'))}
            onCancel={() => setCancelId(c.id)} />
        ))}
      </div>
      <div className="mailb-danger">
        <b>{t('mailb.danger.title')}</b><span className="mute">{t('mailb.danger.sub')}</span>{' '}
        <ActionButton id="mailb.delete_index" className="btn danger sm" disabled={!live} onClick={() => setDeleting(true)}>{t('mailb.danger.delete')}</ActionButton>
      </div>
      {saving && <SaveCopyDialog source={source} locations={locations} onClose={() => setSaving(false)} onCreated={() => { setSaving(false); reload(); }} />}
      {deleting && (
        <MailIndexConfirmDialog title={t('confirm.mailbDelete.title')} text={t('confirm.mailbDelete.text')} confirmText={t('confirm.mailbDelete.ok')}
          onClose={() => setDeleting(false)}
          action={() => void run(() => deleteMailIndex(source.id), t('mailb.toast.indexDeleted')).then((ok) => { if (ok) setDeleting(false); })} />
      )}
      {cancelId && (
        <MailIndexConfirmDialog title={t('confirm.mailbCancel.title')} text={t('confirm.mailbCancel.text')} confirmText={t('confirm.mailbCancel.ok')}
          onClose={() => setCancelId(null)}
          action={() => void run(() => cancelMailCopy(cancelId), t('mailb.toast.cancelled')).then((ok) => { if (ok) setCancelId(null); })} />
      )}
    </div>
  );
}

interface SourceRowProps {
  source: MailSourceView;
  status: string;
  on: boolean;
  onChoose: (id: string) => void;
}

function SourceRowView({ source: s, status, on, onChoose }: SourceRowProps) {
  const { t, lang } = useTexts();
  return (
    <button type="button" role="listitem" className={on ? 'mrow on' : 'mrow'} data-source={s.id} onClick={() => onChoose(s.id)}>
      <b>{translateMailText(s.subject, 'subject', t, lang)}</b>
      <span className="mute">{s.fromAddr} · {t(`mailb.status.${status}`)}</span>
    </button>
  );
}

/** Every poll brings the sources anew; a row that reads the same draws nothing. */
export const sameSourceRow = (a: SourceRowProps, b: SourceRowProps) =>
  a.status === b.status && a.on === b.on && a.onChoose === b.onChoose
  && (a.source === b.source || JSON.stringify(a.source) === JSON.stringify(b.source));

const SourceRow = memo(SourceRowView, sameSourceRow);

export function EmailItemsSection({ initialSourceId, reveal }: {
  initialSourceId?: string;
  /** The navigation that asked for `initialSourceId`: its detail is brought into view for each such request. */
  reveal?: object;
}) {
  const { t } = useTexts();
  const [offset, setOffset] = useState(0);
  const [chosen, setChosen] = useState<string | undefined>(initialSourceId);
  // The section stands at the foot of the files page: it polls while some of it is in the window.
  const card = useRef<HTMLDivElement>(null);
  const [inView, setInView] = useState(true);
  useEffect(() => {
    const el = card.current;
    if (!el || typeof IntersectionObserver !== 'function') return undefined;
    const io = new IntersectionObserver((seen) => setInView(seen.some((e) => e.isIntersecting)));
    io.observe(el);
    return () => io.disconnect();
  });
  const { state, loading, error } = useMailIndexState(undefined, offset, false, 'mailb.files', inView);
  usePerfMark('mailb.files', state);
  const statuses = useMemo(() => (state ? mailSourceStatuses(state) : null), [state]);
  useEffect(() => {
    if (initialSourceId) setChosen(initialSourceId);
  }, [initialSourceId]);
  const first = state?.sources[0]?.id;
  useEffect(() => {
    if (!chosen && first) setChosen(first);
  }, [chosen, first]);
  const head = (
    <div className="card-h mh">
      <span className="title"><Mail size={16} aria-hidden="true" /> {t('mailb.files.title')}</span>
      <span className="sub">{t('mailb.files.sub')}</span>
    </div>
  );
  if (!state) return <div ref={card} className="card" data-section="mailb">{head}<div className="card-b"><MailIndexStatusBlock loading={loading} error={error} /></div></div>;
  return (
    <div ref={card} className="card" data-section="mailb">
      {head}
      <div className="card-b mailb-layout">
        <div className="mailb-list" role="list" aria-label={t('mailb.files.listLabel')}>
          {state.sources.length === 0 && <div className="mute">{t('mailb.files.noSources')}</div>}
          {state.sources.map((s) => (
            <SourceRow key={s.id} source={s} status={statuses?.get(s.id) ?? 'indexOnly'} on={s.id === chosen} onChoose={setChosen} />
          ))}
          {state.total > MAILB_PAGE && (
            <div className="mpager">
              <button type="button" className="btn sm" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - MAILB_PAGE))}>{t('mailb.page.prev')}</button>
              <span>{t('mailb.page.full', { page: Math.floor(offset / MAILB_PAGE) + 1, total: state.total })}</span>
              <button type="button" className="btn sm" disabled={offset + state.sources.length >= state.total}
                onClick={() => setOffset(offset + MAILB_PAGE)}>{t('mailb.page.next')}</button>
            </div>
          )}
        </div>
        <MailObjectDetail sourceId={chosen} reveal={chosen === initialSourceId ? reveal : undefined} active={inView} />
      </div>
    </div>
  );
}
