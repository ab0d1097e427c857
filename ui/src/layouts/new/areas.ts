// The new layout's areas and the area each screen belongs to.
import { createStore, useStore } from '../../store/createStore';
import type { Page } from '../../store/appStore';

export type AreaId = 'collect' | 'organize' | 'use' | 'admin';
export type Area = AreaId | 'settings';

export const AREAS: readonly AreaId[] = ['collect', 'organize', 'use', 'admin'];

interface AreaState {
  area: Area;
  setArea: (a: Area) => void;
}

/** The area the user last chose; starts at "collect" with every page load. */
export const areaStore = createStore<AreaState>({
  area: 'collect',
  setArea: (area) => areaStore.setState({ area }),
});

export function useArea(): Area {
  return useStore(areaStore, (s) => s.area);
}

/** The area a screen belongs to. */
export function areaOfPage(page: string, advanced: boolean): Area {
  switch (page) {
    case 'index':
      return 'collect';
    case 'files':
      return 'organize';
    case 'search':
      return 'use';
    case 'tasks':
      return advanced ? 'admin' : 'collect';
    case 'settings':
      return 'settings';
    default:
      return 'collect';
  }
}

/** The area shown: the stored one on "home", else the screen's; admin only in advanced mode. */
export function currentArea(page: Page, stored: Area, advanced: boolean): Area {
  const a = page === 'home' ? stored : areaOfPage(page, advanced);
  return a === 'admin' && !advanced ? 'collect' : a;
}
