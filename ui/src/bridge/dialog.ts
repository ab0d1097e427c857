// The shell's open dialog, loaded on first use by `pickFolder`.
import { shellOperation } from './command';

/** Opens the native dialog for one folder; the chosen path, or null. */
export async function openFolderDialog(title: string): Promise<string | null> {
  const chosen = await shellOperation('dialog.open', { directory: true, multiple: false, title });
  return typeof chosen === 'string' ? chosen : null;
}
