// The folder picker. The dialog module is loaded on first use.

/** Asks the user for one folder; resolves with its path, or null when cancelled. */
export async function pickFolder(title = '选择要收录的文件夹'): Promise<string | null> {
  const { openFolderDialog } = await import('./dialog');
  return openFolderDialog(title);
}
