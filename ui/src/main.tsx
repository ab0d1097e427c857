// The page's entry: the catalogue starts before anything is drawn; inside the
// program the shell starts and mounts the chosen layout, elsewhere only a notice.

import './styles/index.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { IN_APP } from './bridge/command';
import { catalogue } from './i18n/catalogue';
import { publishTranslators } from './i18n/translate';
import { App } from './shell/App';
import { currentLayout } from './shell/layout';
import { NotInDesktop } from './shell/NotInDesktop';
import { startShell } from './shell/start';

publishTranslators();
const root = createRoot(document.getElementById('root')!);
if (IN_APP) {
  startShell();
  root.render(
    <StrictMode>
      <I18nextProvider i18n={catalogue}>
        <App layout={currentLayout()} />
      </I18nextProvider>
    </StrictMode>,
  );
} else {
  root.render(<NotInDesktop />);
}
