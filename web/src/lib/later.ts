// A component whose code the start-up script does not carry: its module is a
// chunk of its own, fetched from the app's own scheme the first time the
// component is shown (or when preload() asks for it first), then kept. Until
// it has come the component draws nothing. Not React.lazy: a suspended dialog
// is revealed only after React's fallback throttle (a timer of some 300 ms),
// longer than the fetch itself.
import { createElement, useEffect, useState, type ComponentType } from 'react';

export type Later<P extends object> = ComponentType<P> & {
  // Fetches the chunk now; resolves once the component draws at its first
  // render. A failed fetch resolves too: the next showing asks again.
  preload: () => Promise<void>;
};

export function later<P extends object>(load: () => Promise<ComponentType<P>>): Later<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const fetchOnce = () => {
    loading ??= load().then(
      (c) => (loaded = c),
      (e: unknown) => {
        loading = null; // the next showing asks again
        throw e;
      },
    );
    return loading;
  };
  function Later(props: P) {
    const [, setCame] = useState(loaded !== null);
    useEffect(() => {
      // The chunk may have come between this render and its effect (a
      // preload's fetch): draw it now, or nothing would ask again.
      if (loaded) {
        setCame(true);
        return;
      }
      let shown = true;
      fetchOnce().then(
        () => shown && setCame(true),
        () => {},
      );
      return () => {
        shown = false;
      };
    }, []);
    return loaded ? createElement(loaded, props) : null;
  }
  Later.preload = () =>
    fetchOnce().then(
      () => {},
      () => {},
    );
  return Later;
}
