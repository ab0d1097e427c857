// The classic layout's frame: a title bar across the window and a sidebar of six
// pages; each page's screen fills the content area on its own.

import {
  AlertTriangle, Check, Files, HardDrive, House, ListChecks, Loader2, NotebookPen, Pause, Search, Settings,
} from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { FOCUS_HOME } from '../../helpers/layers';
import { aiFeatures, appStore, useApp, type Page } from '../../store/appStore';
import { useTexts } from '../../i18n/useTexts';
import { versionLabel } from '../../i18n/build';
import { BrandNames, SmallLogo } from '../../shell/Brand';
import { ModeSwitch } from '../../shell/ModeSwitch';
import { Screen } from '../../shell/Screen';
import { WindowButtons } from '../../shell/WindowButtons';
import { dragRegion } from '../../shell/windowControl';
import { shortenPath } from './shortenPath';
import { ActionButton } from '../../actions/ActionButton';
import { AfterFirstRun } from '../../shell/AfterFirstRun';
import { chipStatus, sidebarBadges } from '../../shell/status';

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

/** The Chinese name of a screen, used to compose navigation labels. */
export function pageName(page: Page): string {
  return CLASSIC_PAGES.find((p) => p.id === page)?.zh ?? '';
}

/** The displayed title of a screen. */
export function pageTitle(t: (key: string) => string, page: Page): string {
  return t(`nav.${page}.name`);
}

const CHIP_ICONS = { paused: Pause, busy: Loader2, failed: AlertTriangle, waiting: Check, done: Check };

/** The title bar's task chip: the background's state in a few words; a click opens the tasks. */
function TaskChip({ from }: { from: string }) {
  const { t } = useTexts();
  const snap = useApp((s) => s.snap);
  const st = chipStatus(snap, aiFeatures);
  const Icon = CHIP_ICONS[st.icon];
  return (
    <ActionButton id="top.tasks" className={`taskchip tone-${st.tone}`}
      onClick={() => appStore.getState().go('tasks', { from: `${from} · 顶栏任务角标` })}>
      <Icon size={14} className={st.icon === 'busy' ? 'spin' : undefined} aria-hidden="true" />
      {t(st.key, st.count === undefined ? {} : { count: st.count })}
    </ActionButton>
  );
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
          <ActionButton id="top.search" className="gsearch" onClick={() => go('search', { from: `${from} · 顶栏搜索` })}>
            <Search size={14} />
            <span className="gsearch-text">{t('shell.search')}</span>
            <kbd className="kbd">Ctrl K</kbd>
          </ActionButton>
          <ActionButton id="top.note" className="notebtn" onClick={() => openNote()}>
            <NotebookPen size={15} />
            {t('shell.note')}
          </ActionButton>
          <span className="tb-spacer" />
          <ModeSwitch />
          <TaskChip from={from} />
          <ActionButton id="top.settings" className="iconbtn" label={t('nav.settings.name')}
            onClick={() => go('settings', { from: `${from} · 顶栏设置` })}>
            <Settings size={17} />
          </ActionButton>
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
  const badges = sidebarBadges(useApp((s) => s.snap));
  return (
    <aside className="side">
      <nav>
        {CLASSIC_PAGES.map((p) => {
          const Icon = p.icon;
          const tip = !aiFeatures && p.noAiDesc ? t(`nav.${p.id}.descNoAi`) : t(`nav.${p.id}.desc`);
          return (
            <ActionButton key={p.id} id="nav.page" className={page === p.id ? 'navi on' : 'navi'} title={tip} data-page={p.id}
              onClick={() => appStore.getState().go(p.id, { from: '左侧导航' })}>
              <Icon size={17} />
              <span className="navi-name">{t(`nav.${p.id}.name`)}</span>
              {p.id === 'tasks' && badges.tasks && (
                <span className={badges.tasks.warn ? 'navbadge warn' : 'navbadge'}>{badges.tasks.text}</span>
              )}
              {p.id === 'index' && badges.index && <span className="navbadge warn">{badges.index}</span>}
            </ActionButton>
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
        <main className="content" {...{ [FOCUS_HOME]: '' }}>
          <Screen page={firstRun ? 'onboarding' : page} />
        </main>
      </div>
      <AfterFirstRun firstRun={firstRun} />
    </div>
  );
}
