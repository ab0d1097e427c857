// "Collect": what is in the library, how to bring more in, and what needs
// attention. The page the application opens on.

import { useState } from 'react';
import { aiFeatures, appStore, useApp } from '../../store/appStore';
import { useTexts } from '../../i18n/useTexts';
import { libraryFigures } from '../../helpers/labels';
import { formatNumber } from '../../i18n/format';
import { usePerfMark } from '../../helpers/perfMark';
import { runCommand } from '../../helpers/commands';
import { useDrop } from '../drop/dropStore';
import {
  EngineIllustration, FileIllustration, FolderIllustration, MagnifierIllustration, MailIllustration,
  NoteIllustration, PhotosIllustration, UploadIllustration,
} from '../../illustrations';
import { Card, FileTable, Gauge, RailCard, ToolTile } from './blocks';
import { INBOX_GROUPS, inboxCounts, inboxRows, sourceNameOf, type InboxGroup } from './inbox';

const CARD_ICON = 78;
const TOOL_ICON = 40;
const RAIL_ICON = 84;
const GAUGE_SIZE = 200;

const VIEW_ALL_FILTER: Record<InboxGroup, string> = { done: 'content', busy: 'all', attn: 'attention' };

/**
 * The library's state under the gauge: up to date only once no file waits to
 * be indexed. With the AI features on, scans still waiting for their text are
 * work to come too: being read while the engine is ready, else waiting for it.
 */
export function libraryState(figs: ReturnType<typeof libraryFigures>, paused: boolean, ai: boolean, engineReady: boolean): string {
  if (figs.scanning) return 'v2.rail.scanning';
  if (paused) return 'v2.dock.paused';
  if (figs.queued > 0 || figs.running > 0) return 'v2.rail.indexing';
  if (ai && figs.needsOcr > 0) return engineReady ? 'v2.rail.indexing' : 'shell.chip.aiMissing';
  return 'v2.rail.upToDate';
}

export function CollectArea() {
  const { t } = useTexts();
  const snap = useApp((s) => s.snap);
  const [tab, setTab] = useState<'src' | 'copy'>('src');
  const [group, setGroup] = useState<InboxGroup>('done');
  const over = useDrop((s) => s.over);
  const { go, openNote } = appStore.getState();
  const figs = libraryFigures(snap);
  const engine = (snap?.engine ?? {}) as { status?: string };
  const ready = engine.status === 'ready';
  const sources = snap?.sources ?? [];
  const usb = sources.filter((s) => s.removable === true).length;
  const storages = Array.isArray(snap?.storages) ? snap.storages : [];
  const copies = (snap?.copySummary ?? {}) as { total?: number };
  const counts = inboxCounts(snap, aiFeatures);
  usePerfMark('collect.inbox', snap);
  const paused = snap?.paused === true;

  const scansSub = !aiFeatures ? 'v2.collect.cardScansSubNoAi' : ready ? 'v2.collect.cardScansSub' : 'v2.collect.cardScansSubEngine';
  return (
    <div className="npage" data-area-page="collect">
      <div className="nmaincol">
        <div className="ntabs">
          {(['src', 'copy'] as const).map((id) => (
            <button key={id} type="button" className={tab === id ? 'ntab on' : 'ntab'} data-action="v2.tab" aria-pressed={tab === id}
              onClick={() => setTab(id)}>
              {t(id === 'src' ? 'v2.collect.tabSources' : 'v2.collect.tabCopies')}
            </button>
          ))}
          <span className="nspacer" />
          <button type="button" className="nlink" data-action="v2.all_files"
            onClick={() => go('files', { from: '新界面 · 收集 · 查看全部', fileFilter: 'all' })}>
            {t('v2.viewAll')}
          </button>
        </div>
        <div className="ncards">
          {tab === 'src' ? (
            <>
              <Card tone="lav" icon={<PhotosIllustration size={CARD_ICON} />} title={t('v2.collect.cardScans')} sub={t(scansSub)}
                count={figs.needsOcr} onClick={() => go('files', { from: '新界面 · 收集 · 扫描件卡片', fileFilter: 'needs_ocr' })} />
              <Card tone="peach" icon={<FolderIllustration size={CARD_ICON} />} title={t('v2.collect.cardSources')}
                sub={usb > 0 ? t('v2.collect.cardSourcesUsb', { count: usb }) : t('v2.collect.cardSourcesSub')}
                count={sources.length} onClick={() => go('index', { from: '新界面 · 收集 · 资料来源卡片' })} />
              <Card tone="mint" icon={<FileIllustration size={CARD_ICON} />} title={t('v2.collect.cardDocs')}
                sub={t('v2.collect.cardDocsSub', { count: figs.keyword, n: formatNumber(figs.keyword) })} count={figs.keyword}
                onClick={() => go('files', { from: '新界面 · 收集 · 文档卡片', fileFilter: 'content' })} />
            </>
          ) : (
            <>
              <Card tone="mint" icon={<FolderIllustration size={CARD_ICON} />} title={t('v2.collect.cardCopies')}
                sub={t('v2.collect.cardCopiesSub')} count={copies.total ?? 0}
                onClick={() => go('files', { from: '新界面 · 收集 · 副本卡片' })} />
              <Card tone="lav" icon={<FileIllustration size={CARD_ICON} label="USB" />} title={t('v2.collect.cardStorage')}
                sub={t('v2.collect.cardStorageSub', { count: storages.length })} count={storages.length}
                onClick={() => go('settings', { from: '新界面 · 收集 · 存储位置卡片', sec: 'storage' })} />
              <Card tone="peach" icon={<NoteIllustration size={CARD_ICON} />} title={t('v2.collect.cardNotes')}
                sub={t('v2.collect.cardNotesSub')} onClick={() => openNote()} />
            </>
          )}
        </div>

        <h2 className="nh2">{t('v2.collect.dropTitle')}</h2>
        <button type="button" className={over ? 'ndrop on' : 'ndrop'} data-action="v2.drop"
          onClick={() => go('index', { from: '新界面 · 收集 · 放资料进来', openAddFolder: true })}>
          <UploadIllustration size={CARD_ICON} />
          <span className="ndrop-main">
            {t('v2.collect.dropMain')} <span className="ndrop-link">{t('v2.collect.dropBrowse')}</span>
          </span>
          <span className="ndrop-sub">{t('v2.collect.dropSub')}</span>
        </button>

        <div className="ntools">
          <ToolTile icon={<FolderIllustration size={TOOL_ICON} />} name={t('v2.collect.save')} desc={t('v2.collect.saveDesc')}
            onClick={() => go('files', { from: '新界面 · 收集 · 收藏进资料库' })} />
          {aiFeatures && (
            <ToolTile icon={<PhotosIllustration size={TOOL_ICON} />} name={t('v2.collect.ocr')}
              desc={t(ready ? 'v2.collect.ocrDesc' : 'v2.collect.ocrNeedEngine')}
              onClick={() => ready
                ? go('files', { from: '新界面 · 收集 · 识别扫描件', fileFilter: 'needs_ocr' })
                : go('settings', { from: '新界面 · 收集 · 识别扫描件', sec: 'engine' })} />
          )}
          <ToolTile icon={<MailIllustration size={TOOL_ICON} />} name={t('v2.collect.mail')} desc={t('v2.collect.mailDesc')}
            onClick={() => go('settings', { from: '新界面 · 收集 · 收邮件附件', sec: 'mail' })} />
          <ToolTile icon={<NoteIllustration size={TOOL_ICON} />} name={t('v2.collect.note')} desc={t('v2.collect.noteDesc')}
            onClick={() => openNote()} />
          <ToolTile icon={<MagnifierIllustration size={TOOL_ICON} />} name={t('v2.collect.rescan')} desc={t('v2.collect.rescanDesc')}
            onClick={() => void runCommand('index.rescan')} />
        </div>

        <h2 className="nh2">
          {t('v2.collect.boxTitle')} <small>{t('v2.collect.boxSub')}</small>
        </h2>
        <div className="ntabs">
          {INBOX_GROUPS.map((g) => (
            <button key={g} type="button" data-action="v2.box" data-group={g} aria-pressed={group === g}
              className={['ntab', group === g ? 'on' : '', g === 'attn' && counts.attn > 0 ? 'warn' : ''].filter(Boolean).join(' ')}
              onClick={() => setGroup(g)}>
              {t(`v2.collect.box.${g}`)} <span className="ntab-n">{counts[g]}</span>
            </button>
          ))}
          <span className="nspacer" />
          <button type="button" className="nlink" data-action="v2.all_files"
            onClick={() => go('files', { from: '新界面 · 收集箱 · 查看全部', fileFilter: VIEW_ALL_FILTER[group] })}>
            {t('v2.viewAll')}
          </button>
        </div>
        <FileTable rows={inboxRows(snap, group)} empty={t(`v2.collect.boxEmpty.${group}`)}
          columns={['name', 'from', 'state', 'size']} sourceName={(id) => sourceNameOf(snap, id)} />
      </div>

      <aside className="nrail">
        <div className="nrailbox">
          <Gauge value={figs.total > 0 ? figs.keyword / figs.total : 0} size={GAUGE_SIZE}>
            <b className="ngauge-pct">{t('v2.rail.gaugePct', { pct: figs.total > 0 ? Math.round((figs.keyword / figs.total) * 100) : 0 })}</b>
            <span>{t('v2.rail.gaugeTotal', { count: figs.total, n: formatNumber(figs.total) })}</span>
          </Gauge>
          <div className="nrail-title static">{t('v2.rail.gaugeTitle')}</div>
          <div className="nrail-sub">
            {t(libraryState(figs, paused, aiFeatures, (snap?.engine as { status?: string } | undefined)?.status === 'ready'))}
          </div>
        </div>
        {aiFeatures && (
          <RailCard icon={<EngineIllustration size={RAIL_ICON} />} title={t('v2.rail.engine')}
            sub={t(ready ? 'v2.rail.engineReady' : engine.status === 'not_installed' ? 'v2.rail.engineMissing' : 'v2.rail.engineBusy')}
            onClick={() => go('settings', { from: '新界面 · 右栏 · AI 引擎', sec: 'engine' })}>
            {engine.status === 'not_installed' && (
              <button type="button" className="nbtn sm primary" data-action="v2.install_engine"
                onClick={() => void runCommand('engine.install')}>
                {t('v2.rail.engineInstall')}
              </button>
            )}
          </RailCard>
        )}
        <RailCard icon={<MailIllustration size={RAIL_ICON} />} title={t('v2.rail.mail')} sub={t('v2.rail.mailSub')}
          onClick={() => go('settings', { from: '新界面 · 右栏 · 邮件助手', sec: 'mail' })} />
      </aside>
    </div>
  );
}
