// The failed files the problems card lists: read on mount and again each time
// the pushed state says the library changed, as far as the user has expanded.
// A read never overlaps the previous one (a change that comes during one is
// read once it is back), and a reply that arrives after the page left is dropped.

import { useCallback, useEffect, useRef, useState } from 'react';
import { listFiles } from '../../helpers/commands';
import { onLibraryChange } from '../../helpers/libraryChange';
import { catalogue } from '../../i18n/catalogue';
import { FAILED_PAGE, readFailed, type FailedItem } from './tasksLogic';

export interface FailedFiles {
  items: FailedItem[];
  hasMore: boolean;
  loading: boolean;
  error: string | null;
  more: () => void;
}

export function useFailedFiles(failed: number): FailedFiles {
  const [items, setItems] = useState<FailedItem[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const windowSize = useRef(FAILED_PAGE);
  const busy = useRef(false);
  const active = useRef(true);
  const failedRef = useRef(failed);
  failedRef.current = failed;

  const owed = useRef(false);
  const fetch = useCallback(async (more: boolean) => {
    if (busy.current) {
      owed.current = true;
      return;
    }
    owed.current = false;
    const reading = failedRef.current > 0;
    busy.current = true;
    if (reading) {
      setLoading(true);
      setError(null);
    }
    try {
      const r = await readFailed(failedRef.current, windowSize.current, more, listFiles);
      if (!active.current) return;
      if (r.ok) {
        setItems(r.data.items);
        setHasMore(r.data.hasMore);
        windowSize.current = r.data.window;
      } else {
        setError(r.msg);
      }
    } catch {
      if (active.current) setError(catalogue.t('state.failedList.readFail') as string);
    } finally {
      busy.current = false;
      if (active.current) setLoading(false);
    }
    if (owed.current && active.current) void fetch(false);
  }, []);

  useEffect(() => {
    active.current = true;
    void fetch(false);
    const stop = onLibraryChange(() => void fetch(false));
    return () => {
      active.current = false;
      stop();
    };
  }, [fetch]);

  return { items, hasMore, loading, error, more: () => void fetch(true) };
}
