import type { Page } from '../store/appStore';

/**
 * The place of one screen. The screens themselves (home, files, index, search,
 * tasks, settings, the first-run wizard) come with their own features; until a
 * screen exists its place stays empty.
 */
export function Screen({ page }: { page: Page | 'onboarding' | `area:${string}` }) {
  return <div className="screen" data-screen={page} />;
}
