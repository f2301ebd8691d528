// The page composes the tray state; the native side only draws it. Changes
// made in one turn of the event loop are sent as one state, and a state equal
// to the last one sent is not sent again.
import { showMainWindow as askShowMainWindow, updateTray } from '../api/commands';
import { attachNativeListener } from '../lib/useNativeEvent';
import { translate } from '../i18n';
import { T } from '../i18n/texts';
import { getSession, useSession, type SessionState } from '../session/store';
import type { TrayState } from '../api/commands';

export type TrayNode = { tag: string; label: string };
export type TrayCommand = { action: string; value?: string };
type Handler = (value: string | undefined) => unknown;

export const PENDING_COMMAND_MAX_AGE_MS = 15_000;
const TOOLTIP_MAX = 120;

const state = {
  signedIn: false,
  connected: false,
  busy: false,
  tunSupported: false,
  scenes: [] as TrayNode[],
  nodes: [] as TrayNode[],
  pushScheduled: false,
  lastSent: '',
  handlers: new Map<string, Handler>(),
  pending: null as null | { cmd: TrayCommand; at: number },
  wake: null as null | (() => void),
};

export function resetTray(): void {
  Object.assign(state, {
    signedIn: false,
    connected: false,
    busy: false,
    tunSupported: false,
    scenes: [],
    nodes: [],
    pushScheduled: false,
    lastSent: '',
    handlers: new Map(),
    pending: null,
    wake: null,
  });
}

export function trayLabels() {
  return {
    show: translate(T.trayShow),
    connect: translate(T.connectNow),
    disconnect: translate(T.disconnect),
    busy: translate(T.processingEllipsis),
    line: translate(T.trayLine),
    more_nodes: translate(T.trayMoreNodes),
    refresh_nodes: translate(T.trayRefreshNodes),
    mode: translate(T.trayMode),
    mode_rule: translate(T.modeRule),
    mode_global: translate(T.modeGlobal),
    method: translate(T.connectionMethod),
    method_sysproxy: translate(T.methodSysproxy),
    method_tun: translate(T.methodTun),
    method_locked: translate(T.methodLocked),
    close_behavior: translate(T.closeBehavior),
    close_ask: translate(T.closeAsk),
    close_minimize: translate(T.closeMinimize),
    close_exit: translate(T.closeExit),
    quit: translate(T.quit),
  };
}

export function trayLineLabel(tag: string): string {
  const hit = state.scenes.find((n) => n.tag === tag) ?? state.nodes.find((n) => n.tag === tag);
  if (hit) return hit.label;
  if (tag === 'auto') return translate(T.autoFastest);
  // drop a leading word such as a flag
  return tag.replace(/^[^ ]+ /, '');
}

function tooltip(s: SessionState): string {
  if (!state.signedIn) return 'ZorvVpn';
  const status = translate(state.busy ? T.processingEllipsis : state.connected ? T.connected : T.notConnected);
  let text = `ZorvVpn · ${status}`;
  if (state.connected && !state.busy) text += ` · ${trayLineLabel(s.rescueTag ?? s.selectedTag)}`;
  if (text.length <= TOOLTIP_MAX) return text;
  let cut = text.slice(0, TOOLTIP_MAX - 1);
  // Never keep half of a surrogate pair: the native side refuses a state
  // whose JSON holds a lone surrogate, and the tray would stay stale.
  if (/[\uD800-\uDBFF]$/.test(cut)) cut = cut.slice(0, -1);
  return cut + '…';
}

export function composeTrayState() {
  const s = getSession();
  return {
    logged_in: state.signedIn,
    connected: state.connected,
    busy: state.busy,
    global_mode: s.globalMode,
    tun_mode: s.tunMode,
    tun_supported: state.tunSupported,
    close_action: s.closeAction ?? '',
    selected_tag: s.selectedTag,
    scenes: state.signedIn ? state.scenes : [],
    nodes: state.signedIn ? state.nodes : [],
    tooltip: tooltip(s),
    labels: trayLabels(),
  } satisfies TrayState;
}

export function pushTrayState(): void {
  if (state.pushScheduled) return;
  state.pushScheduled = true;
  queueMicrotask(() => {
    state.pushScheduled = false;
    const composed = composeTrayState();
    const text = JSON.stringify(composed);
    if (text === state.lastSent) return;
    state.lastSent = text;
    updateTray(composed).catch(() => {
      // resend in full next time, even if nothing changes meanwhile
      state.lastSent = '';
    });
  });
}

export function setTrayRuntime(flags: Partial<{ connected: boolean; busy: boolean; tunSupported: boolean }>): void {
  if (flags.connected !== undefined) state.connected = flags.connected;
  if (flags.busy !== undefined) state.busy = flags.busy;
  if (flags.tunSupported !== undefined) state.tunSupported = flags.tunSupported;
  pushTrayState();
}

export function setTrayLines(scenes: TrayNode[], nodes: TrayNode[]): void {
  state.scenes = scenes;
  state.nodes = nodes;
  pushTrayState();
}

export function showMainWindow(): void {
  askShowMainWindow().catch(() => {});
}

async function runHandler(h: Handler, value: string | undefined): Promise<void> {
  try {
    await h(value);
  } catch {
    // a failing tray action has nothing to report back to the tray
  }
}

export async function dispatchTrayCommand(cmd: TrayCommand): Promise<void> {
  if (!cmd || typeof cmd.action !== 'string') return;
  if (cmd.action === 'set-close') {
    const v = cmd.value;
    getSession().setCloseAction(v === 'exit' || v === 'minimize' ? v : null);
    return;
  }
  if (!state.signedIn) return;
  const h = state.handlers.get(cmd.action);
  if (h) {
    await runHandler(h, cmd.value);
    return;
  }
  state.pending = { cmd, at: Date.now() };
  state.wake?.();
}

export function onTrayCommand(action: string, handler: Handler): () => void {
  state.handlers.set(action, handler);
  const p = state.pending;
  if (p && p.cmd.action === action) {
    state.pending = null;
    if (Date.now() - p.at < PENDING_COMMAND_MAX_AGE_MS) {
      setTimeout(() => {
        const h = state.handlers.get(action);
        if (h) void runHandler(h, p.cmd.value);
      }, 0);
    }
  }
  return () => {
    if (state.handlers.get(action) === handler) state.handlers.delete(action);
  };
}

// Signed-in flag and language changes (the tray labels follow the language).
export function trayBridgeUpdate(signedIn: boolean): void {
  state.signedIn = signedIn;
  if (!signedIn) {
    state.scenes = [];
    state.nodes = [];
    state.connected = false;
    state.busy = false;
    state.pending = null;
  }
  pushTrayState();
}

const WATCHED = ['selectedTag', 'rescueTag', 'globalMode', 'tunMode', 'closeAction'] as const;

// Held for the life of the page root: the event listener, the store
// subscription and the wake callback. Returns the teardown.
export function trayBridgeAttach(wake: () => void): () => void {
  state.wake = wake;
  const unsub = useSession.subscribe((next, prev) => {
    if (WATCHED.some((k) => next[k] !== prev[k])) pushTrayState();
  });
  const stopListening = attachNativeListener<TrayCommand>('tray-command', (p) => void dispatchTrayCommand(p));
  return () => {
    state.wake = null;
    unsub();
    stopListening();
  };
}

export function setTrayWake(wake: () => void): void {
  state.wake = wake;
}

export function pendingTrayCommand(): TrayCommand | null {
  return state.pending?.cmd ?? null;
}
