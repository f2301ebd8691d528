// A component whose code the start-up script does not carry: its module is a
// chunk of its own, fetched from the app's own scheme the first time the
// component is shown, then kept. Until it has come the component draws
// nothing. Not React.lazy: a suspended dialog is revealed only after React's
// fallback throttle (a timer of some 300 ms), longer than the fetch itself.
import { createElement, useEffect, useState, type ComponentType } from 'react';

export function later<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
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
  return function Later(props: P) {
    const [, setCame] = useState(loaded !== null);
    useEffect(() => {
      if (loaded) return;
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
  };
}
