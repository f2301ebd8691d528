// The only place that touches the shell's command bridge. The native side
// injects `window.__ZORV__` into the top frame before the page's script runs;
// the page's commands go through the typed wrappers of api/ (whose one door,
// native/native.ts's command(), calls invoke() below), its events through listen().

export type CommandArgs = Record<string, unknown>;
export type Unlisten = () => void;

export interface NativeBridge {
  invoke(cmd: string, args?: CommandArgs): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __ZORV__?: NativeBridge;
  }
}

export const BRIDGE_MISSING = 'native bridge unavailable (window.__ZORV__ is not defined)';

function nativeBridge(): NativeBridge | undefined {
  if (typeof window === 'undefined') return undefined;
  const b = window.__ZORV__;
  return b && typeof b.invoke === 'function' && typeof b.listen === 'function' ? b : undefined;
}

export function hasBridge(): boolean {
  return nativeBridge() !== undefined;
}

// Members without a value are left out rather than sent as null, so the native
// side sees "missing" and applies its own default.
export function compactArgs(args: CommandArgs | undefined): CommandArgs {
  const out: CommandArgs = {};
  if (!args) return out;
  for (const [k, v] of Object.entries(args)) {
    if (v !== undefined) out[k] = v;
  }
  return out;
}

// Resolves with the command's JSON answer; rejects with its failure value as
// the native side gave it (a string or an object), untouched.
export function invoke<T = unknown>(cmd: string, args?: CommandArgs): Promise<T> {
  const b = nativeBridge();
  if (!b) return Promise.reject(BRIDGE_MISSING);
  try {
    return b.invoke(cmd, compactArgs(args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const b = nativeBridge();
  if (!b) return Promise.reject(BRIDGE_MISSING);
  try {
    return b.listen(event, handler as (payload: unknown) => void);
  } catch (e) {
    return Promise.reject(e);
  }
}
