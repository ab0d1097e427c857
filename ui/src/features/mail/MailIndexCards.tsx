// Small views of the mail index outside the files page: the home card, the
// index-page card with a reindex of all mail, the settings policy card and the
// preview of a search hit that lies in a message. Each polls on its own and
// leads to the mail object detail on the files page.

import { useState, type ReactNode } from 'react';
import { Bookmark, Check, Database, ExternalLink, Mail, RefreshCw, ShieldCheck, TriangleAlert, X } from 'lucide-react';
import { ActionButton } from '../../actions/ActionButton';
import { formatNumber } from '../../i18n/format';
import { useTexts } from '../../i18n/useTexts';
import { aiFeatures, appStore } from '../../store/appStore';
import { mailHitName, mailHitSnippet } from './mailTexts';
import {
  findSourceOriginal, mailSourceStatus, reindexMail, signalMailIndexChanged, useMailIndexDetail, useMailIndexState,
  type MailIndexStateView, type MailIndexSummary,
} from './mailIndex';
import { Spinner } from './pieces';

const openDetail = (from: string, mailSourceId: string | undefined) => appStore.getState().go('files', { from, mailSourceId });

export function MailIndexStatusBlock({ loading, error, empty }: { loading: boolean; error: string | null; empty?: string }) {
  const { t } = useTexts();
  if (loading) return <div className="mute"><Spinner /> {t('mailb.load.loading')}</div>;
  if (error) return <div className="mres bad" role="status" aria-live="polite"><TriangleAlert size={14} aria-hidden="true" /> {error}</div>;
  return <div className="empty">{empty ?? t('mailb.load.empty')}</div>;
}

function Figures({ items }: { items: [number, string][] }) {
  return (
    <div className="mailb-sumgrid">
      {items.map(([n, label]) => (
        <div key={label} className="mailb-fig"><b>{formatNumber(n)}</b><span className="mute">{label}</span></div>
      ))}
    </div>
  );
}

function Head({ icon, title, sub, right }: { icon: ReactNode; title: string; sub?: string; right?: ReactNode }) {
  return (
    <div className="card-h mh">
      <span className="title">{icon} {title}</span>
      {sub && <span className="sub">{sub}</span>}
      {right}
    </div>
  );
}

/** The home page's card over one load of the mail index. */
export function MailIndexHomeBody({ state, loading, error }: { state: MailIndexStateView | null; loading: boolean; error: string | null }) {
  const { t } = useTexts();
  const icon = <Mail size={16} aria-hidden="true" />;
  if (!state) {
    return (
      <div className="card mailb-summary" data-card="mailb-home">
        <Head icon={icon} title={t('mailb.home.title')} sub={t('mailb.home.planB')} />
        <div className="card-b"><MailIndexStatusBlock loading={loading} error={error} /></div>
      </div>
    );
  }
  const s: MailIndexSummary = state.summary;
  return (
    <div className="card mailb-summary" data-card="mailb-home">
      <Head icon={icon} title={t('mailb.home.title')} sub={t('mailb.home.sub')} right={
        <ActionButton id="mailb.open_detail" className="link" disabled={state.sources.length === 0}
          onClick={() => openDetail('主界面 · 邮件索引与收藏', state.sources[0]?.id)}>
          {t('mailb.home.view')}
        </ActionButton>
      } />
      <div className="card-b">
        <Figures items={[[s.sources, t('mailb.stat.sources')], [s.searchable, t('mailb.stat.searchable')],
          [s.needsOcr, t('mailb.stat.needsOcr')], [s.copies, t('mailb.stat.copies')]]} />
        <p className="mute">{t('mailb.home.note')}</p>
      </div>
    </div>
  );
}

export function MailIndexHomeCard() {
  const { state, loading, error } = useMailIndexState();
  return <MailIndexHomeBody state={state} loading={loading} error={error} />;
}

/** The index page's card over one load, with a reindex of all mail. */
export function MailIndexCardBody({ state, loading, error, reload }: { state: MailIndexStateView | null; loading: boolean; error: string | null; reload: () => void }) {
  const { t } = useTexts();
  const [running, setRunning] = useState(false);
  const icon = <Database size={16} aria-hidden="true" />;
  if (!state) {
    return (
      <div className="card mailb-summary" data-card="mailb-index">
        <Head icon={icon} title={t('mailb.index.title')} />
        <div className="card-b"><MailIndexStatusBlock loading={loading} error={error} /></div>
      </div>
    );
  }
  const reindex = async () => {
    setRunning(true);
    const r = await reindexMail();
    setRunning(false);
    if (!r.ok) {
      appStore.getState().toast('warn', r.msg);
      return;
    }
    appStore.getState().toast('ok', t('mailb.index.batched', { n: r.data.processed, count: r.data.processed }));
    signalMailIndexChanged();
    reload();
  };
  const s = state.summary;
  return (
    <div className="card mailb-summary" data-card="mailb-index">
      <Head icon={icon} title={t('mailb.index.title')} sub={t('mailb.index.sub')} right={
        <ActionButton id="mailb.reindex" className="btn sm" disabled={running} onClick={() => void reindex()}>
          {running ? <Spinner /> : <RefreshCw size={14} aria-hidden="true" />} {t('mailb.reindex')}
        </ActionButton>
      } />
      <div className="card-b">
        <Figures items={[[s.searchable, t('mailb.stat.searchable')], [s.needsOcr, t('mailb.stat.needsOcr')],
          [s.targets, t('mailb.stat.targets')], [s.sources, t('mailb.stat.sources')]]} />
        {state.sources.length === 0 ? <div className="mute">{t('mailb.index.empty')}</div> : state.sources.map((src) => {
          const live = state.targets.filter((x) => x.sourceId === src.id && x.state !== 'deleted').length;
          return (
            <div key={src.id} className="mrow" data-source={src.id}>
              <Mail size={14} aria-hidden="true" />
              <b>{src.subject}</b>
              <span className="mute">{t('mailb.index.rowTargets', { count: live })}</span>
              <span className="pill">{t(`mailb.status.${mailSourceStatus(src, state.targets, state.copies)}`)}</span>
              <ActionButton id="mailb.open_detail" className="link" onClick={() => openDetail('索引管理 · 邮件索引', src.id)}>{t('mailb.view')}</ActionButton>
            </div>
          );
        })}
        <p className="mute">{t('mailb.index.note')}</p>
      </div>
    </div>
  );
}

export function MailIndexCard() {
  const { state, loading, error, reload } = useMailIndexState();
  return <MailIndexCardBody state={state} loading={loading} error={error} reload={reload} />;
}

export interface EngineRecord {
  status?: string;
  error?: string | null;
}

/** The key of the engine's text on the policy card. */
export function engineTextKey(e: EngineRecord | undefined): string {
  if (e?.status === 'ready') return 'mailb.set.engReady';
  if (e?.status === 'installing') return 'mailb.set.engInstalling';
  if (e?.error) return 'mailb.set.engUnavailable';
  return 'mailb.set.engNotInstalled';
}

export function MailPolicyBody({ state, loading, error, engine, ai }: {
  state: MailIndexStateView | null; loading: boolean; error: string | null; engine?: EngineRecord; ai: boolean;
}) {
  const { t } = useTexts();
  const icon = <Mail size={16} aria-hidden="true" />;
  if (!state) {
    return (
      <div className="card" data-card="mailb-policy">
        <Head icon={icon} title={t('mailb.set.title')} />
        <div className="card-b"><MailIndexStatusBlock loading={loading} error={error} /></div>
      </div>
    );
  }
  const s = state.summary;
  const row = (name: string, note: string, mark: ReactNode) => (
    <div className="mpolicy-row">
      <span><b>{name}</b><span className="mute">{note}</span></span>
      {mark}
    </div>
  );
  return (
    <div className="card" data-card="mailb-policy">
      <Head icon={icon} title={t('mailb.set.title')} sub={t('mailb.set.sub')} />
      <div className="card-b">
        {row(t('mailb.set.defaultCheck'), t('mailb.set.defaultCheckNote'), <Check size={14} className="good" aria-hidden="true" />)}
        {row(t('mailb.set.aiSwitch'), t(ai ? 'mailb.set.aiOnNote' : 'mailb.set.aiOffNote'), <span className="pill">{t(ai ? 'mailb.set.on' : 'mailb.set.off')}</span>)}
        {row(t('mailb.set.engine'), t('mailb.set.engineNote'), <span className="pill">{t(engineTextKey(engine))}</span>)}
        {row(t('mailb.set.indexed'), t('mailb.set.indexedNote', {
          sources: t('unit.source', { n: s.sources, count: s.sources }),
          searchable: t('unit.searchable', { n: s.searchable, count: s.searchable }),
          copies: t('unit.fullCopy', { n: s.copies, count: s.copies }),
        }), <Bookmark size={14} aria-hidden="true" />)}
      </div>
    </div>
  );
}

export function MailPolicyCard({ engine }: { engine?: EngineRecord }) {
  const { state, loading, error } = useMailIndexState();
  return <MailPolicyBody state={state} loading={loading} error={error} engine={engine} ai={aiFeatures} />;
}

/** Pieces of a text: the ones between "【" and the next "】" marked, the brackets dropped. */
export function highlightPieces(text: string): { text: string; marked: boolean }[] {
  return text.split(/[【】]/u).map((p, n) => ({ text: p, marked: n % 2 === 1 })).filter((p) => p.text !== '');
}

export function MailHighlightedText({ text }: { text: string }) {
  return <>{highlightPieces(text).map((p, n) => (p.marked ? <mark key={n}>{p.text}</mark> : <span key={n}>{p.text}</span>))}</>;
}

export interface MailHit {
  name: string;
  context?: string;
  snippet?: string;
  mail: { sourceId: string; targetId: string; kind: 'body' | 'attachment'; accountId: string; originalAvailable: boolean };
}

export function FindOriginalBySourceButton({ sourceId }: { sourceId: string }) {
  const { t } = useTexts();
  const [busy, setBusy] = useState(false);
  const click = async () => {
    setBusy(true);
    const r = await findSourceOriginal(sourceId);
    setBusy(false);
    if (r.ok) appStore.getState().toast('ok', t('mailb.toast.originalRequested'));
    else appStore.getState().toast('warn', r.msg);
  };
  return (
    <ActionButton id="mailb.open_original" className="btn ghost sm" disabled={busy} onClick={() => void click()}>
      <ExternalLink size={14} aria-hidden="true" /> {t(busy ? 'mailb.requesting' : 'mail.orig.find')}
    </ActionButton>
  );
}

export function MailHitPreviewBody({ hit, state, loading, error, onClose }: {
  hit: MailHit; state: MailIndexStateView | null; loading: boolean; error: string | null; onClose: () => void;
}) {
  const { t, lang } = useTexts();
  const m = hit.mail;
  const source = state?.selected?.source ?? state?.sources.find((s) => s.id === m.sourceId);
  const target = (state?.selected?.targets ?? state?.targets)?.find((x) => x.id === m.targetId);
  const body = m.kind === 'body';
  const stateText = target ? t(`mailb.target.${target.state}`) : null;
  return (
    <div className="card mailb-hit" data-preview="mail">
      <div className="mh">
        <span className="title"><Mail size={16} aria-hidden="true" />{' '}
          <b>{t('mailb.preview.head', { kind: t(body ? 'mailb.targets.body' : 'mailb.preview.attachment'), name: mailHitName(hit.name, lang) })}</b>
        </span>
        <button type="button" onClick={onClose} aria-label={t('mail.detail.close')}><X size={16} aria-hidden="true" /></button>
      </div>
      {loading && <div className="mute">{t('mailb.preview.loading')}</div>}
      {error && <div className="mres bad" role="status">{error}</div>}
      <div className="mailb-page">
        <span className="tag">{body ? t('mailb.preview.tagBody') : t('mailb.preview.tagAttachment', { state: stateText ?? t('mailb.preview.loadingState') })}</span>
        <div className="mailb-preview"><MailHighlightedText text={mailHitSnippet(hit.context || hit.snippet || '') || t('mailb.preview.noText')} /></div>
      </div>
      <div className="mailb-where">
        <ShieldCheck size={14} aria-hidden="true" /> <b>{t('mailb.preview.noPath')}</b>{' '}
        {body ? t('mailb.preview.whereBody') : t('mailb.preview.whereAttachment', {
          label: target?.label ?? hit.name, state: stateText ?? t('mailb.preview.stateLoading'),
        })}
      </div>
      <div className="mailb-actions">
        <ActionButton id="mailb.open_detail" className="btn sm" onClick={() => openDetail('智能搜索 · 邮件命中', m.sourceId)}>
          <Mail size={14} aria-hidden="true" /> {t('mailb.preview.openDetail')}
        </ActionButton>
        {m.originalAvailable && source?.connected === true && <FindOriginalBySourceButton sourceId={m.sourceId} />}
      </div>
    </div>
  );
}

export function MailHitPreview({ hit, onClose }: { hit: MailHit; onClose: () => void }) {
  const { state, loading, error } = useMailIndexDetail(hit.mail.sourceId);
  return <MailHitPreviewBody hit={hit} state={state} loading={loading} error={error} onClose={onClose} />;
}
