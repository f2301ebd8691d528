// The line list's state and operations. The state lives while the panel is
// shown (openLinePanel/closeLinePanel bracket it); the operations read it at
// call time, so the tray handlers registered once always act on the current
// lines. Results of work started under an earlier showing are dropped.
import { create } from 'zustand';
import { fetchSubscription, isConnected, lkgcConfig, n3LineRoles, pingNode } from '../api/commands';
import { PageError, errorText } from '../api/errors';
import { translate } from '../i18n';
import { isPlainObject } from '../lib/storage';
import { getSession } from '../session/store';
import { selectLine, testGroupDelay } from './controller';
import { deriveLines, deriveNotice, type LineEntry, type LineNotice } from './lines';
import { LINE_TEXT } from './texts';
import { AUTO_TAG, choiceAfterLoad, probePlan, type LatencyKind } from './view';

export const SWITCH_TIMEOUT_MS = 5_000;
export const CONNECTION_POLL_MS = 4_000;

export interface LinePanelState {
  lines: LineEntry[];
  roles: Record<string, string>;
  offline: boolean;
  notice: LineNotice | null;
  loading: boolean;
  /** A load has ended under this showing: until then an empty list is not yet known to be empty. */
  loaded: boolean;
  error: string | null;
  latencies: Record<string, number>;
  latencyKind: LatencyKind;
  testing: boolean;
  switching: string | null;
  expanded: boolean;
  aiOpen: boolean;
  testedOnce: boolean;
}

export function initialLinePanel(): LinePanelState {
  return {
    lines: [],
    roles: {},
    offline: false,
    notice: null,
    loading: false,
    loaded: false,
    error: null,
    latencies: {},
    latencyKind: 'urltest',
    testing: false,
    switching: null,
    expanded: false,
    aiOpen: false,
    testedOnce: false,
  };
}

export const useLinePanel = create<LinePanelState>()(() => initialLinePanel());
const get = () => useLinePanel.getState();

let showing = 0;
let loadsRunning = 0;
let pickSeq = 0;

// A setter bound to one showing of the panel: once it has gone, it does nothing.
function setterFor(mine: number) {
  return (patch: Partial<LinePanelState>) => {
    if (mine === showing) useLinePanel.setState(patch);
  };
}

export function openLinePanel(): void {
  showing++;
  loadsRunning = 0;
  useLinePanel.setState(initialLinePanel(), true);
}

export function closeLinePanel(): void {
  showing++;
  loadsRunning = 0;
  useLinePanel.setState(initialLinePanel(), true);
}

function rolesFrom(answer: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (!isPlainObject(answer)) return out;
  for (const [tag, role] of Object.entries(answer)) if (typeof role === 'string') out[tag] = role;
  return out;
}

function takeConfiguration(mine: number, text: string, offline: boolean): void {
  const set = setterFor(mine);
  if (mine !== showing) return;
  const lines = deriveLines(text);
  set({ lines, notice: offline ? null : (deriveNotice(text) ?? null), offline });
  // The operator may have renamed the chosen line to its twin.
  const twin = choiceAfterLoad(getSession().selectedTag, lines);
  if (twin !== null) getSession().setSelectedTag(twin);
  n3LineRoles(text).then(
    (r) => set({ roles: rolesFrom(r) }),
    () => set({ roles: {} }),
  );
  if (lines.length > 1 && !get().testedOnce) {
    set({ testedOnce: true });
    void testLatency();
  }
}

/** Lines from the subscription, else from the stored configuration (marked offline). */
export async function loadLines(): Promise<void> {
  const uuid = getSession().user?.uuid;
  if (typeof uuid !== 'string' || uuid === '') return;
  const mine = showing;
  const set = setterFor(mine);
  loadsRunning++;
  set({ loading: true, error: null });
  try {
    let text: string;
    try {
      text = await fetchSubscription(uuid);
    } catch (failure) {
      let stored: unknown = null;
      try {
        stored = await lkgcConfig(uuid);
      } catch {
        stored = null;
      }
      if (typeof stored === 'string') takeConfiguration(mine, stored, true);
      else set({ error: errorText(failure) || translate(LINE_TEXT.loadFailed) });
      return;
    }
    takeConfiguration(mine, text, false);
  } finally {
    if (mine === showing && --loadsRunning === 0) set({ loading: false, loaded: true });
  }
}

const probeValue = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : -1);

/** The group test through the controller while connected, else one TCP probe per server host. */
export async function testLatency(): Promise<void> {
  if (get().testing) return;
  const mine = showing;
  const set = setterFor(mine);
  set({ testing: true, error: null });
  try {
    if ((await isConnected()) === true) {
      const latencies = await testGroupDelay(AUTO_TAG);
      set({ latencies, latencyKind: 'urltest' });
    } else {
      const plan = probePlan(get().lines);
      const values = await Promise.all(plan.map((p) => pingNode(p.host, p.port).then(probeValue, () => -1)));
      const latencies: Record<string, number> = {};
      plan.forEach((p, i) => p.tags.forEach((tag) => (latencies[tag] = values[i])));
      set({ latencies, latencyKind: 'tcp' });
    }
  } catch (e) {
    set({ error: errorText(e) || translate(LINE_TEXT.testFailed) });
  } finally {
    set({ testing: false });
  }
}

function withTimeout<T>(work: Promise<T>, ms: number, message: () => string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new PageError(message())), ms);
  });
  return Promise.race([work, timeout]).finally(() => clearTimeout(timer));
}

/**
 * Chooses a line: stored at once, and applied through the controller while
 * the core runs. Answers false only when the controller refused or stayed
 * silent; the stored choice stands either way, so the next connect uses it.
 */
export async function pickLine(tag: string): Promise<boolean> {
  if (get().switching !== null) return true;
  const mine = showing;
  const set = setterFor(mine);
  const seq = ++pickSeq;
  const s = getSession();
  s.setSelectedTag(tag);
  s.setRescueTag(null);
  set({ error: null });
  let connected = false;
  try {
    connected = (await isConnected()) === true;
  } catch {
    connected = false;
  }
  // A later pick made while this one waited for the answer wins: the core
  // must end up on the line the list shows as chosen.
  if (!connected || seq !== pickSeq) return true;
  if (get().switching !== null) return true;
  set({ switching: tag });
  try {
    await withTimeout(selectLine(tag), SWITCH_TIMEOUT_MS, () => translate(LINE_TEXT.switchTimeout));
    return true;
  } catch (e) {
    set({ error: errorText(e) || translate(LINE_TEXT.switchFailed) });
    return false;
  } finally {
    set({ switching: null });
  }
}

/** Every 4 s: a latency test when the core is seen running after it was not. Returns the stop. */
export function startConnectionPoll(): () => void {
  let last = false;
  let stopped = false;
  const id = setInterval(() => {
    isConnected().then(
      (v) => {
        if (stopped) return;
        const now = v === true;
        if (now && !last) void testLatency();
        last = now;
      },
      () => {},
    );
  }, CONNECTION_POLL_MS);
  return () => {
    stopped = true;
    clearInterval(id);
  };
}
