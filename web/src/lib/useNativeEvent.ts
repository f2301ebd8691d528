import { useEffect, useRef } from 'react';
import { listen } from '../bridge';

// Listens to a native event until the returned stop is called. Registration
// with the shell completes asynchronously; a stop that comes first takes
// effect as soon as it has completed.
export function attachNativeListener<T>(event: string, handler: (payload: T) => void): () => void {
  let stopped = false;
  let unlisten: (() => void) | null = null;
  listen<T>(event, handler).then(
    (u) => {
      if (stopped) u();
      else unlisten = u;
    },
    () => {},
  );
  return () => {
    stopped = true;
    unlisten?.();
  };
}

// Listens to a native event while `active` holds.
export function useNativeEvent<T>(event: string, active: boolean, handler: (payload: T) => void, deps: unknown[]) {
  const h = useRef(handler);
  h.current = handler;
  useEffect(() => {
    if (!active) return;
    return attachNativeListener<T>(event, (p) => h.current(p));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [event, active, ...deps]);
}
