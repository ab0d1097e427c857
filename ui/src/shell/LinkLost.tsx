// All the page shows once its program has stopped or restarted under it: one
// state, in the interface language, and no more requests (the screens are gone
// with their timers, and the transport sends nothing more). Short of that, the
// hooks that tell while the page's requests or its events do not get through
// (shown among the short messages).

import { useSyncExternalStore } from 'react';
import { PlugZap } from 'lucide-react';
import { link, type LinkState } from '../bridge/link';
import { useTexts } from '../i18n/useTexts';

const subscribe = (l: () => void) => link.subscribe(l);
const read = () => link.state;

/** The page's link to its program, as a hook. */
export function useLinkState(): LinkState {
  return useSyncExternalStore(subscribe, read, read);
}

const subscribeWaiting = (l: () => void) => link.subscribeWaiting(l);
const readWaiting = () => link.waiting;

/** True while the page's requests do not get through to the program. */
export function useLinkWaiting(): boolean {
  return useSyncExternalStore(subscribeWaiting, readWaiting, readWaiting);
}

const readLate = () => link.late;

/** True while the page's events do not get through, though its requests do. */
export function useLinkLate(): boolean {
  return useSyncExternalStore(subscribeWaiting, readLate, readLate);
}

export function LinkLost({ state }: { state: Exclude<LinkState, 'up'> }) {
  const { t } = useTexts();
  return (
    <main className="outside linklost" data-link={state} role="alert">
      <PlugZap size={40} aria-hidden="true" />
      <h1>{t(`shell.link.${state}Title`)}</h1>
      <p>{t(`shell.link.${state}Body`)}</p>
    </main>
  );
}
