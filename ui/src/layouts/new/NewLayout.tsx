// The new layout's frame: left column with the areas, top bar, and the area
// page or an embedded screen under a back bar. The area pages and screens are
// features of their own; the frame gives them their place.

import { useEffect, useRef } from 'react';
import {
  AlertTriangle, ArrowLeft, Check, FolderInput, LayoutGrid, Loader2, Pause, Play, Search, Settings, Sparkles, Undo2, Wrench,
} from 'lucide-react';
import type { LucideIcon } from 'lucide-react';
import { FOCUS_HOME } from '../../helpers/layers';
import { appStore, isAdvanced, useApp } from '../../store/appStore';
import { useTexts } from '../../i18n/useTexts';
import { versionLabel } from '../../i18n/build';
import { BrandNames, SmallLogo } from '../../shell/Brand';
import { ModeSwitch } from '../../shell/ModeSwitch';
import { Screen } from '../../shell/Screen';
import { WindowButtons } from '../../shell/WindowButtons';
import { dragRegion } from '../../shell/windowControl';
import { switchLayout } from '../../shell/layout';
import { AREAS, areaStore, currentArea, useArea, type Area, type AreaId } from './areas';
import { collectBadge, dockStatus } from '../../shell/status';
import { runCommand } from '../../helpers/commands';
import { AfterFirstRun } from '../../shell/AfterFirstRun';

const ICONS: Record<AreaId, LucideIcon> = {
  collect: FolderInput,
  organize: LayoutGrid,
  use: Sparkles,
  admin: Wrench,
};
const NUMBERS: Record<AreaId, string> = { collect: '①', organize: '②', use: '③', admin: '④' };
const LOCAL_USER = '本机用户';

function LeftColumn({ area }: { area: Area }) {
  const { t, lang } = useTexts();
  const advanced = isAdvanced();
  const userName = useApp((s) => s.snap?.user?.name);
  const badge = useApp((s) => collectBadge(s.snap));
  const shown = userName === LOCAL_USER ? t('v2.side.localUser') : (userName ?? '');
  const areas = AREAS.filter((a) => a !== 'admin' || advanced);
  const choose = (id: AreaId) => {
    areaStore.getState().setArea(id);
    appStore.getState().go('home', { from: `新界面 · 左栏 · ${id}` });
  };
  return (
    <aside className="nside">
      <div className="nbrand" {...dragRegion()}>
        <span className="nlogo">
          <SmallLogo size={30} />
        </span>
        <span className="nname">
          <BrandNames subClass="nsub" />
        </span>
      </div>
      <nav className="nnav">
        {areas.map((id) => {
          const Icon = ICONS[id];
          const cls = ['nnavi', area === id ? 'on' : '', id === 'admin' ? 'adv' : ''].filter(Boolean).join(' ');
          return (
            <button key={id} type="button" className={cls} data-action="v2.nav" data-area={id}
              title={t(`v2.area.${id}.sub`)} onClick={() => choose(id)}>
              <span className="nnum">{NUMBERS[id]}</span>
              <Icon size={18} />
              <span className="nlabel">{t(`v2.area.${id}.name`)}</span>
              {id === 'collect' && badge > 0 && <span className="nbadge">{badge}</span>}
            </button>
          );
        })}
      </nav>
      <div className="nside-foot">
        <button type="button" className={area === 'settings' ? 'nnavi on' : 'nnavi'} data-action="v2.nav" data-area="settings"
          onClick={() => {
            areaStore.getState().setArea('settings');
            appStore.getState().go('settings', { from: '新界面 · 左栏 · 设置', sec: 'mode' });
          }}>
          <Settings size={18} />
          <span className="nlabel">{t('v2.side.settings')}</span>
        </button>
        <div className="nuser">
          <span className="navatar">{Array.from(shown)[0] ?? 'U'}</span>
          <span className="nuser-text">
            <span className="nuser-name">{shown}</span>
            <span className="nuser-ver">{versionLabel(lang)}</span>
          </span>
        </div>
        <button type="button" className="nclassic" data-action="v2.classic" onClick={() => switchLayout('classic')}>
          <Undo2 size={13} />
          {t('v2.side.classic')}
        </button>
      </div>
    </aside>
  );
}

function PrimaryButton({ area }: { area: Area }) {
  const { t } = useTexts();
  const go = appStore.getState().go;
  if (area === 'collect') {
    return (
      <button type="button" className="nbtn primary" data-action="v2.add_folder"
        onClick={() => go('index', { from: '新界面 · 收集 · 添加文件夹', openAddFolder: true })}>
        {`+ ${t('v2.collect.addFolder')}`}
      </button>
    );
  }
  if (area === 'use') {
    return (
      <button type="button" className="nbtn primary" data-action="v2.ask"
        onClick={() => go('search', { from: '新界面 · 使用 · 主按钮' })}>
        {t('v2.use.askBtn')}
      </button>
    );
  }
  return null;
}

function TopBar({ area, firstRun }: { area: Area; firstRun: boolean }) {
  const { t } = useTexts();
  return (
    <header className="ntop" {...dragRegion(true)}>
      {firstRun ? (
        <div className="ntitle">
          <h1>{t('v2.top.welcome')}</h1>
        </div>
      ) : (
        <>
          <div className="ntitle">
            <h1>{t(`v2.area.${area}.name`)}</h1>
            <span className="nsubtitle">{t(`v2.area.${area}.sub`)}</span>
          </div>
          <button type="button" className="nsearch" data-action="v2.search"
            onClick={() => appStore.getState().go('search', { from: '新界面 · 顶栏搜索' })}>
            <Search size={15} />
            <span className="nsearch-text">{t('v2.top.search')}</span>
            <kbd className="kbd">Ctrl K</kbd>
          </button>
          <ModeSwitch />
          <PrimaryButton area={area} />
        </>
      )}
      <WindowButtons className="nwinctl" />
    </header>
  );
}

function BackBar({ area, page }: { area: Area; page: string }) {
  const { t } = useTexts();
  return (
    <div className="ncrumb">
      <button type="button" className="nback" data-action="v2.back"
        onClick={() => {
          areaStore.getState().setArea(area);
          appStore.getState().go('home', { from: '新界面 · 返回' });
        }}>
        <ArrowLeft size={15} />
        {t('v2.back', { area: t(`v2.area.${area}.name`) })}
      </button>
      <span className="ncrumb-title">{t(`nav.${page}.name`)}</span>
    </div>
  );
}

const DOCK_ICONS = { paused: Pause, busy: Loader2, failed: AlertTriangle, done: Check, waiting: Check };

/** The floating task dock: what the background is doing, and pause or resume while it works. */
function TaskDock() {
  const { t } = useTexts();
  const snap = useApp((s) => s.snap);
  const st = dockStatus(snap);
  const paused = snap?.paused === true;
  const Icon = DOCK_ICONS[st.icon];
  return (
    <div className={`ndock ${st.icon}`}>
      <button type="button" className="ndock-main" data-action="v2.dock"
        onClick={() => appStore.getState().go('tasks', { from: '新界面 · 任务进度小窗' })}>
        <Icon size={16} className={st.icon === 'busy' ? 'spin' : undefined} aria-hidden="true" />
        <span>{t(st.key, st.count === undefined ? {} : { count: st.count })}</span>
      </button>
      {(st.busy || paused) && (
        <button type="button" className="ndock-pause" data-action="v2.dock_pause"
          title={t(paused ? 'v2.dock.resume' : 'v2.dock.pause')} aria-label={t(paused ? 'v2.dock.resume' : 'v2.dock.pause')}
          onClick={() => void runCommand('index.pause', { on: !paused })}>
          {paused ? <Play size={14} /> : <Pause size={14} />}
        </button>
      )}
    </div>
  );
}

/** The root of the new layout. */
export function NewLayout() {
  const hasSnap = useApp((s) => s.snap !== undefined);
  const firstRun = useApp((s) => s.snap?.firstRun === true);
  const page = useApp((s) => s.page);
  const stored = useArea();
  const advanced = isAdvanced();
  const area = currentArea(page, stored, advanced);
  const content = useRef<HTMLDivElement>(null);
  useEffect(() => {
    content.current?.scrollTo?.({ top: 0 });
  }, [page, stored, firstRun]);
  if (!hasSnap) return null;
  return (
    <div className="nui">
      {!firstRun && <LeftColumn area={area} />}
      <div className="nmain">
        <TopBar area={area} firstRun={firstRun} />
        <div className="ncontent" ref={content} {...{ [FOCUS_HOME]: '' }}>
          {firstRun ? (
            <Screen page="onboarding" />
          ) : page === 'home' ? (
            <Screen page={`area:${area}`} />
          ) : (
            <>
              {area !== 'settings' && <BackBar area={area} page={page} />}
              <Screen page={page} embedded />
            </>
          )}
        </div>
      </div>
      {!firstRun && page !== 'tasks' && <TaskDock />}
      <AfterFirstRun firstRun={firstRun} />
    </div>
  );
}
