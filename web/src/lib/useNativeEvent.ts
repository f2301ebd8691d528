import { useEffect, useRef } from 'react';
import { listen } from '../bridge';

// Listens to a native event while `active` holds. Registration with the shell
// completes asynchronously; a removal that comes first waits for it.
export function useNativeEvent<T>(event: string, active: boolean, handler: (payload: T) => void, deps: unknown[]) {
  const h = useRef(handler);
  h.current = handler;
  useEffect(() => {
    if (!active) return;
    let stopped = false;
    let unlisten: (() => void) | null = null;
    listen<T>(event, (p) => h.current(p)).then(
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
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [event, active, ...deps]);
}
