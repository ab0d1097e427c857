// "Admin" (advanced mode only): the keyword-index rebuild and the ways into the
// classic screens for maintenance.

import type { ReactNode } from 'react';
import { appStore, useApp } from '../../store/appStore';
import type { NavContext, Page } from '../../store/appStore';
import { useTexts } from '../../i18n/useTexts';
import {
  CardsIllustration, EngineIllustration, FileIllustration, FolderIllustration, MagnifierIllustration,
  MailIllustration, PhotosIllustration, ReportIllustration, SynonymsIllustration,
} from '../../illustrations';
import type { Tone } from './blocks';
import { laterToast } from './later';
import { ReindexCard } from './ReindexCard';

const ICON = 54;

interface AdminEntry {
  id: string;
  tone: Tone;
  icon: ReactNode;
  page?: Page;
  ctx?: NavContext;
  later?: boolean;
}

const ENTRIES: AdminEntry[] = [
  { id: 'sources', tone: 'peach', icon: <FolderIllustration size={ICON} />, page: 'index', ctx: { from: '新界面 · 高级管理 · 索引来源' } },
  { id: 'tasks', tone: 'lav', icon: <ReportIllustration size={ICON} />, page: 'tasks', ctx: { from: '新界面 · 高级管理 · 任务明细' } },
  { id: 'engine', tone: 'lav', icon: <EngineIllustration size={ICON} />, page: 'settings', ctx: { from: '新界面 · 高级管理 · AI 引擎', sec: 'engine' } },
  { id: 'llm', tone: 'mint', icon: <MagnifierIllustration size={ICON} />, page: 'settings', ctx: { from: '新界面 · 高级管理 · 大模型', sec: 'llm' } },
  { id: 'storage', tone: 'peach', icon: <FileIllustration size={ICON} label="USB" />, page: 'settings', ctx: { from: '新界面 · 高级管理 · 存储位置', sec: 'storage' } },
  { id: 'mail', tone: 'mint', icon: <MailIllustration size={ICON} />, page: 'settings', ctx: { from: '新界面 · 高级管理 · 邮箱', sec: 'mail' } },
  { id: 'logs', tone: 'lav', icon: <FileIllustration size={ICON} label="LOG" />, page: 'tasks', ctx: { from: '新界面 · 高级管理 · 运行日志', detail: '日志：all' } },
  { id: 'diag', tone: 'peach', icon: <PhotosIllustration size={ICON} />, page: 'settings', ctx: { from: '新界面 · 高级管理 · 诊断与修复', sec: 'diag' } },
  { id: 'iface', tone: 'mint', icon: <SynonymsIllustration size={ICON} />, page: 'settings', ctx: { from: '新界面 · 高级管理 · 界面与语言', sec: 'mode' } },
  { id: 'skill', tone: 'gray', icon: <CardsIllustration size={ICON} />, later: true },
];

export function AdminArea() {
  const { t } = useTexts();
  const advanced = useApp((s) => s.mode === 'advanced');
  if (!advanced) return null;
  return (
    <div className="npage single" data-area-page="admin">
      <div className="nmaincol">
        <section aria-label={t('v2.area.admin.name')}>
          <div className="nsec-head">{t('v2.admin.sub')}</div>
          <ReindexCard />
          <div className="nadmin">
            {ENTRIES.map((e) => (
              <button key={e.id} type="button" className={`nadmin-item tone-${e.tone}`} data-action="v2.admin_item" data-entry={e.id}
                onClick={() => (e.later ? laterToast() : appStore.getState().go(e.page!, e.ctx))}>
                {e.icon}
                <span className="nadmin-text">
                  <b>{t(`v2.admin.${e.id}.name`)}</b>
                  <span>{t(`v2.admin.${e.id}.desc`)}</span>
                </span>
                {e.later && <span className="ntag">V2.0</span>}
              </button>
            ))}
          </div>
        </section>
      </div>
    </div>
  );
}
