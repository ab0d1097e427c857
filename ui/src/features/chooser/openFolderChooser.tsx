// Shows the folder chooser over whatever the page shows and resolves with its
// answer. It has a root of its own, so every screen's folder picker reaches it
// without the screen mounting anything.

import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { catalogue } from '../../i18n/catalogue';
import { FolderChooser } from './FolderChooser';

export function openFolderChooser(title: string): Promise<string | null> {
  // Inside the new layout's frame the dialog takes that layout's palette.
  const host = document.createElement('div');
  (document.querySelector('.nui') ?? document.body).appendChild(host);
  const root = createRoot(host);
  return new Promise((resolve) => {
    const onDone = (path: string | null) => {
      resolve(path);
      // Unmounted after the click that ended it has been handled.
      setTimeout(() => {
        root.unmount();
        host.remove();
      }, 0);
    };
    root.render(
      <I18nextProvider i18n={catalogue}>
        <FolderChooser title={title} onDone={onDone} />
      </I18nextProvider>,
    );
  });
}
