// The classic layout's frame: a title bar across the window and a sidebar of six
// pages; each page's screen fills the content area on its own.

import { Files, HardDrive, House, ListChecks, NotebookPen, Search, Settings } from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { aiFeatures, appStore, useApp, type Page } from '../../store/appStore';
import { useTexts } from '../../i18n/useTexts';
import { versionLabel } from '../../i18n/build';
import { BrandNames, SmallLogo } from '../../shell/Brand';
import { ModeSwitch } from '../../shell/ModeSwitch';
import { Screen } from '../../shell/Screen';
import { WindowButtons } from '../../shell/WindowButtons';
import { dragRegion } from '../../shell/windowControl';
import { shortenPath } from './shortenPath';

interface PageEntry {
  id: Page;
  zh: string; // the page's Chinese name, used in navigation labels
  icon: LucideIcon;
  noAiDesc: boolean;
}

export const CLASSIC_PAGES: readonly PageEntry[] = [
  { id: 'home', zh: '主界面', icon: House, noAiDesc: false },
  { id: 'files', zh: '文件管理', icon: Files, noAiDesc: false },
  { id: 'index', zh: '索引管理', icon: HardDrive, noAiDesc: false },
  { id: 'search', zh: '智能搜索', icon: Search, noAiDesc: true },
  { id: 'tasks', zh: '任务中心', icon: ListChecks, noAiDesc: true },
  { id: 'settings', zh: '系统设置', icon: Settings, noAiDesc: true },
];

/** Shown as the save path when the library has no local storage location. */
export const DEFAULT_SAVE_PATH = 'D:\\览匣资料库';
const SAVE_PATH_MAX = 22;

function pageName(page: Page): string {
  return CLASSIC_PAGES.find((p) => p.id === page)?.zh ?? '';
}

function TitleBar({ firstRun }: { firstRun: boolean }) {
  const { t } = useTexts();
  const page = useApp((s) => s.page);
  const from = pageName(page);
  const { go, openNote } = appStore.getState();
  return (
    <header className="titlebar" {...dragRegion(true)}>
      <div className="brand" {...dragRegion()}>
        <SmallLogo size={24} />
        <span className="bname">
          <BrandNames subClass="bsub" />
        </span>
      </div>
      {!firstRun && (
        <>
          <button type="button" className="gsearch" data-action="top.search"
            onClick={() => go('search', { from: `${from} · 顶栏搜索` })}>
            <Search size={14} />
            <span className="gsearch-text">{t('shell.search')}</span>
            <kbd className="kbd">Ctrl K</kbd>
          </button>
          <button type="button" className="notebtn" data-action="top.note" onClick={() => openNote()}>
            <NotebookPen size={15} />
            {t('shell.note')}
          </button>
          <span className="tb-spacer" />
          <ModeSwitch />
          <button type="button" className="iconbtn" data-action="top.settings"
            onClick={() => go('settings', { from: `${from} · 顶栏设置` })}>
            <Settings size={17} />
          </button>
        </>
      )}
      {firstRun && <span className="tb-spacer" />}
      <WindowButtons className="winctl" />
    </header>
  );
}

function Sidebar() {
  const { t, lang } = useTexts();
  const page = useApp((s) => s.page);
  const mode = useApp((s) => s.mode);
  const storages = useApp((s) => s.snap?.storages) as { kind?: string; target?: string }[] | undefined;
  const savePath = storages?.find((s) => s.kind === 'local')?.target ?? DEFAULT_SAVE_PATH;
  return (
    <aside className="side">
      <nav>
        {CLASSIC_PAGES.map((p) => {
          const Icon = p.icon;
          const tip = !aiFeatures && p.noAiDesc ? t(`nav.${p.id}.descNoAi`) : t(`nav.${p.id}.desc`);
          return (
            <button key={p.id} type="button" className={page === p.id ? 'navi on' : 'navi'} data-action="nav.page"
              data-page={p.id} title={tip} onClick={() => appStore.getState().go(p.id, { from: '左侧导航' })}>
              <Icon size={17} />
              <span className="navi-name">{t(`nav.${p.id}.name`)}</span>
            </button>
          );
        })}
      </nav>
      <div className="side-foot">
        <div>{t('shell.foot.saveTo')}</div>
        <div className="side-path" title={savePath}>
          {t('shell.foot.thisPc', { path: shortenPath(savePath, SAVE_PATH_MAX) })}
        </div>
        <div className="side-ver">
          {versionLabel(lang)}
          {!aiFeatures && ` ${t('shell.foot.noAi')}`}
        </div>
        <div>{t(mode === 'advanced' ? 'shell.foot.nowAdvanced' : 'shell.foot.nowSimple')}</div>
      </div>
    </aside>
  );
}

/** The root of the classic layout. */
export function ClassicLayout() {
  const hasSnap = useApp((s) => s.snap !== undefined);
  const firstRun = useApp((s) => s.snap?.firstRun === true);
  const page = useApp((s) => s.page);
  if (!hasSnap) return null;
  return (
    <div className="win">
      <TitleBar firstRun={firstRun} />
      <div className="winbody">
        {!firstRun && <Sidebar />}
        <main className="content">
          <Screen page={firstRun ? 'onboarding' : page} />
        </main>
      </div>
    </div>
  );
}
