// The screen table: which screen fills the content for the current page, in
// each layout. Each screen is wrapped in a box marked with its name, so the
// frames scroll and test the same way whichever screen is mounted.

import type { ComponentType } from 'react';
import type { Page } from '../store/appStore';
import { OnboardingScreen } from '../features/placeholders';
import { SearchPage as SearchScreen } from '../features/search/SearchPage';
import { SettingsPage as SettingsScreen } from '../features/settings/SettingsPage';
import { TasksPage as TasksScreen } from '../features/tasks/TasksPage';
import { FilesPage } from '../features/files/FilesPage';
import { HomePage } from '../features/home/HomePage';
import { IndexPage } from '../features/index/IndexPage';
import { AdminArea } from '../features/areas/AdminArea';
import { CollectArea } from '../features/areas/CollectArea';
import { OrganizeArea } from '../features/areas/OrganizeArea';
import { UseArea } from '../features/areas/UseArea';

/** The classic screens by page; the new layout embeds them too (home aside). */
export const SCREENS: Record<Page, ComponentType<{ embedded?: boolean }>> = {
  home: HomePage,
  files: FilesPage,
  index: IndexPage,
  search: SearchScreen,
  tasks: TasksScreen,
  settings: SettingsScreen,
};

/** The new layout's area pages; "settings" is the settings screen itself. */
export const AREA_PAGES: Record<string, ComponentType> = {
  collect: CollectArea,
  organize: OrganizeArea,
  use: UseArea,
  admin: AdminArea,
  settings: SettingsScreen,
};

export type ScreenPlace = Page | 'onboarding' | `area:${string}`;

/** The component for a place; an unknown area shows collect, an unknown page the settings. */
export function screenFor(place: ScreenPlace, embedded = false): ComponentType<{ embedded?: boolean }> {
  if (place === 'onboarding') return OnboardingScreen;
  if (place.startsWith('area:')) return AREA_PAGES[place.slice(5)] ?? CollectArea;
  const page = place as Page;
  if (embedded && page === 'home') return CollectArea;
  return SCREENS[page] ?? SettingsScreen;
}

export function Screen({ page, embedded = false }: { page: ScreenPlace; embedded?: boolean }) {
  const C = screenFor(page, embedded);
  return (
    <div className="screen" data-screen={page}>
      <C embedded={embedded} />
    </div>
  );
}
