// "Index Manager": the folders the library watches, one card each, with
// progress, counts, the Google Drive contents switch, retry and remove; a
// rescan of all; adding a folder through the folder picker; the file rules.

import { useEffect, useState } from 'react';
import { Cloud, FolderOpen, Loader2, ShieldCheck, Unplug, Usb } from 'lucide-react';
import { ActionButton, AdvTag } from '../../actions/ActionButton';
import { useTexts } from '../../i18n/useTexts';
import { itemLabel } from '../../i18n/translate';
import { addSourceFolder, pickSourceFolder, runCommand } from '../../helpers/commands';
import { aiFeatures, appStore, useApp } from '../../store/appStore';
import { MailIndexCard } from '../placeholders';
import { HIGHLIGHT_PREFIX, sourceFigures, type IndexSource } from './indexFigures';
import './index.css';
import { WrappingName } from '../../helpers/nameBreaks';

type T = (key: string, args?: Record<string, unknown>) => string;

const FORMATS = ['PDF', 'Word', 'Excel', 'PPT', '', 'Markdown'];

/** Starts the add-folder flow: a picked folder is sent, a cancelled picker does nothing. */
export async function addFolder(pick: () => Promise<string | null | undefined> = pickSourceFolder,
  add: (path: string) => Promise<void> = addSourceFolder): Promise<void> {
  const path = await pick();
  if (typeof path === 'string' && path !== '') await add(path);
}

export function rulesLines(rules: Record<string, unknown> | undefined, t: T): { skip: string; include: string } {
  const r = rules ?? {};
  const sep = t('common.listSep');
  const skip = [
    r.skipHidden === true ? t('index.rules.hidden') : null,
    r.skipDev === true ? t('index.rules.dev') : null,
    r.skipSystem !== false ? t('index.rules.system') : null,
    r.skipLarge === true ? t('index.rules.large') : null,
  ].filter(Boolean).join(sep);
  const include = [
    r.docs === true ? t('index.rules.docs') : null,
    r.office === true ? t('index.rules.office') : null,
    r.images === true ? t('index.rules.images') : null,
  ].filter(Boolean).join(sep);
  return { skip: t('index.rules.skipLine', { list: skip }), include: t('index.rules.include', { list: include }) };
}

export function IndexPage() {
  const { t, tm } = useTexts();
  const snap = useApp((s) => s.snap);
  const ctx = useApp((s) => s.ctx);
  const advanced = useApp((s) => s.mode === 'advanced');
  const [highlight, setHighlight] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  useEffect(() => {
    const d = typeof ctx?.detail === 'string' && ctx.detail.startsWith(HIGHLIGHT_PREFIX) ? ctx.detail.slice(HIGHLIGHT_PREFIX.length) : null;
    setHighlight(d);
    if (ctx?.openAddFolder && appStore.getState().consumeNavFlag('openAddFolder')) void addFolder();
  }, [ctx]);
  if (!snap) return null;
  const sources = ((Array.isArray(snap.sources) ? snap.sources : []) as unknown[])
    .filter((s): s is IndexSource => typeof (s as IndexSource)?.id === 'string');
  const formats = FORMATS.map((f) => f || t('index.fmtTxt')).join(t('common.listSep'));
  const rules = rulesLines(snap.rules as Record<string, unknown> | undefined, t);

  return (
    <div className="page indexp">
      <div className="page-head">
        <div>
          <h1>{t('index.title')}</h1>
          <p className="muted">{advanced ? t('index.subAdv') : t('index.sub', { formats, later: '' })}</p>
        </div>
        <div className="ihead-btns">
          <ActionButton id="index.rescan" className="btn ghost sm" onClick={() => void runCommand('index.rescan')}>{t('index.rescan')}</ActionButton>
          <ActionButton id="index.add_folder" className="btn sm" onClick={() => void addFolder()}>{t('index.addFolder')}</ActionButton>
        </div>
      </div>
      {sources.length === 0 && <div className="card fcard">{t('index.empty')}</div>}
      {sources.map((s) => (
        <SourceCard key={s.id} s={s} hl={highlight !== null && s.path === highlight} advanced={advanced}
          confirming={confirming === s.id} setConfirming={setConfirming} t={t} tm={tm} />
      ))}
      <MailIndexCard />
      <div className="card irules">
        <b>{t('index.rules.skipTitle')}</b>
        <p>{rules.skip}</p>
        <p>{rules.include}</p>
        <p className="muted"><ShieldCheck size={13} aria-hidden="true" /> {t('index.rules.safe')}</p>
      </div>
    </div>
  );
}

function SourceCard({ s, hl, advanced, confirming, setConfirming, t, tm }: {
  s: IndexSource; hl: boolean; advanced: boolean; confirming: boolean; setConfirming: (id: string | null) => void;
  t: T; tm: (key: string, args?: Record<string, unknown>) => React.ReactNode;
}) {
  const [bodyAsk, setBodyAsk] = useState(false);
  const f = sourceFigures(s);
  const gdrive = s.cloud === 'gdrive';
  const Icon = s.removable ? Usb : gdrive ? Cloud : FolderOpen;
  const st = s.status === 'error' ? ['index.st.error', 'var(--c-bad)'] : s.status === 'offline' ? ['index.st.offline', 'var(--c-off)']
    : s.status === 'scanning' ? ['index.st.scanning', 'var(--c-primary-ink)'] : ['index.st.ok', 'var(--c-ok)'];
  const stats = [t('index.stat.main', { n: f.files, m: f.searchable, count: f.files })];
  if (f.failed > 0) stats.push(t('index.stat.failed', { n: f.failed }));
  if (gdrive && f.cloud > 0) stats.push(t('index.stat.cloud', { n: f.cloud }));
  if (f.legacy > 0) stats.push(t('index.stat.legacy', { n: f.legacy }));
  if (s.status === 'offline') stats.push(t('index.stat.off'));
  if (s.status === 'error') stats.push(t('index.stat.error'));
  if (s.slow === true && s.status !== 'offline') stats.push(t('index.stat.slow'));
  const barColour = s.status === 'offline' ? 'var(--c-off)' : f.percent >= 100 ? 'var(--c-ok)' : undefined;
  return (
    <div className={hl ? 'card fcard hl' : 'card fcard'} data-source-id={s.id}>
      <div className="fcard-h">
        <Icon size={18} aria-hidden="true" />
        <b className="fcard-name">{itemLabel(s) ?? ''}</b>
        <span className="pill" style={{ color: st[1] }}>
          {s.status === 'offline' && <Unplug size={11} aria-hidden="true" />}
          {s.status === 'scanning' && <Loader2 size={11} className="spin" aria-hidden="true" />}
          {t(st[0])}
        </span>
      </div>
      <div className="muted small fcard-path"><WrappingName name={s.path ?? ''} /></div>
      <span className="bar"><span style={{ width: `${f.percent}%`, background: barColour }} /></span>
      <div className="small">{stats.join(' · ')}</div>
      {gdrive && (
        <p className="small"><Cloud size={12} aria-hidden="true" />{' '}
          <b>{t(s.cloudBody ? 'index.gd.bodyTitle' : 'index.gd.nameTitle')}</b> {t(s.cloudBody ? 'index.gd.bodyText' : 'index.gd.nameText')}
        </p>
      )}
      {advanced && (
        <div className="small muted fcard-adv">
          <AdvTag />
          {[t('index.adv.skipped', { n: s.ignored ?? 0 }),
            ...(aiFeatures ? [t('index.adv.ocr', { n: f.needsOcr }), t('index.adv.embedded', { n: f.semantic, total: f.files })]
              : [t('index.adv.scans', { n: f.needsOcr })])].join(' · ')}
          {' · '}{t('index.adv.sourceId')} <code>{s.id}</code>
          {' · '}{t('index.adv.workspace')} <code>{String(s.workspaceId ?? '')}</code>
        </div>
      )}
      <div className="fcard-btns">
        {gdrive && !s.cloudBody && (bodyAsk ? (
          <span className="iconfirm">
            <span>{tm('confirm.cloudBody.q', { n: f.files, count: f.files })}</span>
            <button type="button" className="btn sm" onClick={() => { setBodyAsk(false); void runCommand('index.set_cloud_body', { id: s.id, on: true }); }}>
              {t('confirm.cloudBody.ok')}
            </button>
            <button type="button" className="btn ghost sm" onClick={() => setBodyAsk(false)}>{t('common.cancel')}</button>
          </span>
        ) : (
          <ActionButton id="index.cloud_body" className="btn ghost sm" onClick={() => setBodyAsk(true)}>{t('index.btn.readBody')}</ActionButton>
        ))}
        {gdrive && s.cloudBody === true && (
          <ActionButton id="index.cloud_body" className="btn ghost sm" onClick={() => void runCommand('index.set_cloud_body', { id: s.id, on: false })}>
            {t('index.btn.nameOnly')}
          </ActionButton>
        )}
        {f.failed > 0 && (
          <ActionButton id="index.retry_source" className="btn ghost sm" onClick={() => void runCommand('index.retry_failed', { sourceId: s.id })}>
            {t('index.btn.retry')}
          </ActionButton>
        )}
        {confirming ? (
          <span className="iconfirm">
            <span>{tm('confirm.removeSource.q')}</span>
            <button type="button" className="btn danger sm" onClick={() => { setConfirming(null); void runCommand('index.remove_source', { id: s.id }); }}>
              {t('confirm.removeSource.ok')}
            </button>
            <button type="button" className="btn ghost sm" onClick={() => setConfirming(null)}>{t('common.cancel')}</button>
          </span>
        ) : (
          <ActionButton id="index.remove" className="btn ghost sm" onClick={() => setConfirming(s.id)}>{t('index.btn.remove')}</ActionButton>
        )}
      </div>
    </div>
  );
}
