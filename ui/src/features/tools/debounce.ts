// A request that waits for its input to be quiet: each push restarts the
// wait, and only the last value is sent when the wait ends. A request already
// sent is not withdrawn.

export interface Debounced<V> {
  push: (v: V) => void;
  cancel: () => void;
}

export function debounced<V>(ms: number, send: (v: V) => void): Debounced<V> {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    push: (v) => {
      cancel();
      timer = setTimeout(() => {
        timer = null;
        send(v);
      }, ms);
    },
    cancel,
  };
}
