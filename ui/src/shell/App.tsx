// The root of the page inside the program: the chosen layout, the short messages
// and the one global key.

import { useEffect } from 'react';
import { NewLayout } from '../layouts/new/NewLayout';
import { ClassicLayout } from '../layouts/classic/ClassicLayout';
import type { Layout } from './layout';
import { onGlobalKey } from './start';
import { Toasts } from './Toasts';

export function App({ layout }: { layout: Layout }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => onGlobalKey(e);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return (
    <>
      {layout === 'new' ? <NewLayout /> : <ClassicLayout />}
      <Toasts />
    </>
  );
}
