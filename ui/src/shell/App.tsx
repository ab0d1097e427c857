// The root of the page inside the program: the chosen layout, the short messages
// and the one global key; or, once the program has stopped or restarted, only that.

import { useEffect } from 'react';
import { NewLayout } from '../layouts/new/NewLayout';
import { ClassicLayout } from '../layouts/classic/ClassicLayout';
import type { Layout } from './layout';
import { onGlobalKey } from './start';
import { Toasts } from './Toasts';
import { LinkLost, useLinkState } from './LinkLost';

export function App({ layout }: { layout: Layout }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => onGlobalKey(e);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const linkState = useLinkState();
  if (linkState !== 'up') return <LinkLost state={linkState} />;
  return (
    <>
      {layout === 'new' ? <NewLayout /> : <ClassicLayout />}
      <Toasts />
    </>
  );
}
