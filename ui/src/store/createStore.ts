// A small external store: a state object replaced (never mutated) by `setState`,
// subscribers told of the new and the previous state, and a selector hook so a
// component re-renders only when the value it selects changes.
// Single-threaded; a subscriber added during a notification is not called for it.

import { useCallback, useSyncExternalStore } from 'react';

export type Listener<S> = (state: S, prev: S) => void;

export interface Store<S> {
  getState(): S;
  /** Merges a partial state (or the result of a function of the state) into a new state. */
  setState(partial: Partial<S> | ((state: S) => Partial<S> | S)): void;
  subscribe(listener: Listener<S>): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<Listener<S>>();
  return {
    getState: () => state,
    setState(partial) {
      const next = typeof partial === 'function' ? partial(state) : partial;
      if (next === state) return;
      const prev = state;
      state = Object.assign({}, state, next);
      for (const l of [...listeners]) l(state, prev);
    },
    subscribe(listener) {
      const entry: Listener<S> = (s, p) => listener(s, p);
      listeners.add(entry);
      return () => {
        listeners.delete(entry);
      };
    },
  };
}

/** Reads `select(state)` and re-renders when it changes (compared with Object.is). */
export function useStore<S extends object, T>(store: Store<S>, select: (state: S) => T): T {
  const subscribe = useCallback((notify: () => void) => store.subscribe(() => notify()), [store]);
  const get = () => select(store.getState());
  return useSyncExternalStore(subscribe, get, get);
}
