// The state of one screen or dialog kept apart from its markup, so that what
// it does can be driven and checked without a browser. A model lives while
// its view is shown: `open` starts a showing with fresh state and `close`
// ends it. Answers to work started under a showing that has ended (the view
// was closed, or shown anew) change nothing: every `set` of the model is
// bound to the showing it was made under. `oneAtATime` runs one piece of work
// of a kind at a time, as a busy button does, however often it is pressed.
import { useEffect, useState, useSyncExternalStore } from 'react';

export interface ScreenModel<S> {
  get(): S;
  /** A change under the current showing; does nothing once it has ended. */
  set(patch: Partial<S>): void;
  subscribe(listener: () => void): () => void;
  open(): void;
  close(): void;
  /** True while the showing that `scope` was taken under lasts. */
  live(scope: number): boolean;
  /** The current showing, for work that must check it after an await. */
  scope(): number;
  /** A setter bound to the current showing. */
  setterFor(scope: number): (patch: Partial<S>) => void;
  /**
   * Runs `work` unless work of the same kind is still running; answers false
   * when refused. The kind is free again when the work ends, whether or not
   * the showing it was started under still lasts.
   */
  oneAtATime(kind: string, work: () => Promise<void>): Promise<boolean>;
}

export function screenModel<S extends object>(initial: () => S): ScreenModel<S> {
  let state = initial();
  let showing = 0;
  const running = new Set<string>();
  const listeners = new Set<() => void>();
  const notify = () => listeners.forEach((l) => l());
  const setterFor = (scope: number) => (patch: Partial<S>) => {
    if (scope !== showing) return;
    state = { ...state, ...patch };
    notify();
  };
  const restart = () => {
    showing++;
    running.clear();
    state = initial();
    notify();
  };
  return {
    get: () => state,
    set: (patch) => setterFor(showing)(patch),
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    open: restart,
    close: restart,
    live: (scope) => scope === showing,
    scope: () => showing,
    setterFor,
    async oneAtATime(kind, work) {
      if (running.has(kind)) return false;
      running.add(kind);
      const mine = showing;
      try {
        await work();
      } finally {
        if (mine === showing) running.delete(kind);
      }
      return true;
    },
  };
}

/**
 * Shows a model: made once for the view, opened when it mounts (then `start`
 * runs, for the work a screen begins with) and closed when it unmounts. The
 * view re-renders on every change of the model's state.
 */
export type StateOf<M> = M extends ScreenModel<infer S> ? S : never;

export function useScreenModel<M extends ScreenModel<object>>(make: () => M, start?: (m: M) => void): [StateOf<M>, M] {
  const [model] = useState(make);
  useEffect(() => {
    model.open();
    start?.(model);
    return () => model.close();
    // `start` is the screen's first work, taken once per mount: a new `start` on a
    // later render must not begin that work again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [model]);
  const state = useSyncExternalStore(model.subscribe, model.get, model.get) as StateOf<M>;
  return [state, model];
}
