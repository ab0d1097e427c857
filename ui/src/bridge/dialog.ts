// The shell's open dialog, loaded on first use by `pickFolder`. The desktop
// window answers with its own folder dialog; the web shell, which has no window,
// asks the page to show its folder chooser instead.
import { shellOperation } from './command';

/** Opens the folder dialog for one folder; the chosen path, or null. */
export async function openFolderDialog(title: string): Promise<string | null> {
  const chosen = await shellOperation('dialog.open', { directory: true, multiple: false, title });
  if (typeof chosen === 'string') return chosen;
  const { wantsPageChooser } = await import('../features/chooser/chooserFlow');
  if (!wantsPageChooser(chosen)) return null;
  const { openFolderChooser } = await import('../features/chooser/openFolderChooser');
  return openFolderChooser(title);
}
