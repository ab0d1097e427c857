import { catalogue } from '../i18n/catalogue';

/** The notice body shown when the page is opened outside the program. */
export function notInDesktopText(): string {
  return catalogue.t('state.prodBrowser') as string;
}

/** All the page shows outside the program's shells: no command is sent. */
export function NotInDesktop() {
  return (
    <main className="outside">
      <h1>{catalogue.t('state.prodBrowserTitle') as string}</h1>
      <p>{notInDesktopText()}</p>
    </main>
  );
}
