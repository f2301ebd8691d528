// The home screen's own state: what the connect panel, the timers, the line
// list and the frame all read. Held while the screen is mounted and never
// persisted; `resetHome` runs when the screen opens so a new mount starts clean.
import { create } from 'zustand';

export type TestState =
  | { kind: 'idle' }
  | { kind: 'running' }
  | { kind: 'ok'; latencyMs: number }
  | { kind: 'fail'; code: number; reason: string; coreAlive: boolean };

export interface HomeFields {
  connected: boolean;
  busy: boolean;
  ready: boolean;
  errorMessage: string | null;
  notice: string | null;
  offline: boolean;
  backupMode: boolean;
  testState: TestState;
  localPort: number;
  browserHint: boolean;
  platform: string;
  copied: boolean;
  refreshing: boolean;
  staleProfile: boolean;
  /** Download speed of the last traffic sample, MB/s. */
  currentSpeed: number;
  peakSpeed: number;
  /** The screen's clock for the connected time, ms since the epoch. */
  clock: number;
}

export function initialHome(now = Date.now()): HomeFields {
  return {
    connected: false,
    busy: false,
    ready: false,
    errorMessage: null,
    notice: null,
    offline: false,
    backupMode: false,
    testState: { kind: 'idle' },
    localPort: 0,
    browserHint: false,
    platform: '',
    copied: false,
    refreshing: false,
    staleProfile: false,
    currentSpeed: 0,
    peakSpeed: 0,
    clock: now,
  };
}

export const useHome = create<HomeFields>()(() => initialHome());

export const getHome = () => useHome.getState();
export const setHome = (patch: Partial<HomeFields>) => useHome.setState(patch);
export const resetHome = () => useHome.setState(initialHome(), true);

/** The dialogs the home screen owns; any part of the screen may open one. */
export type HomeDialog = null | 'logs' | 'faq' | 'operator';
export const useHomeDialog = create<{ open: HomeDialog; page: string | null }>()(() => ({ open: null, page: null }));
export const openHomeDialog = (open: HomeDialog, page: string | null = null) => useHomeDialog.setState({ open, page });
export const closeHomeDialog = () => useHomeDialog.setState({ open: null, page: null });
