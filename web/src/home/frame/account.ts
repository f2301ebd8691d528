// What the frame shows about the account, worked out from the profile
// ("cmd_fetch_user") and the screen state without drawing anything.
import { translate } from '../../i18n';
import { localDate, parseInstant } from '../../support/report';
import type { UserProfile } from '../../session/store';
import { formatDuration } from '../connect/rules';
import { gaugeScale, speedFigure } from '../runtime/periodic';
import { H } from './texts';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const;
export const DAY_MS = 86_400_000;

// A byte count with two decimals in the largest unit it reaches; anything
// that is not a finite number counts as nothing.
export function formatBytes(bytes: unknown): string {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) ? bytes : 0;
  if (n === 0) return '0 B';
  let v = n;
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(2)} ${UNITS[i]}`;
}

export type AccountStatus = {
  key: 'suspended' | 'unverified' | 'fup' | 'warning' | 'active';
  label: string;
  colour: string;
};

const STATUS: Record<AccountStatus['key'], [string, string]> = {
  suspended: [H.statusSuspended, '#f87171'],
  unverified: [H.statusUnverified, '#fbbf24'],
  fup: [H.statusFup, '#fb923c'],
  warning: [H.statusWarning, '#fbbf24'],
  active: [H.statusActive, '#34d399'],
};

// The first row that holds decides.
export function accountStatusKey(user: UserProfile | null): AccountStatus['key'] {
  const status = user?.status;
  if (user && status !== undefined && status !== null && status !== 'active') return 'suspended';
  if (!user || user.email_verified !== true) return 'unverified';
  if (user.traffic_state === 'FUP' && user.fup_enforced === true) return 'fup';
  if (user.traffic_state === 'WARNING') return 'warning';
  return 'active';
}

export function accountStatus(user: UserProfile | null): AccountStatus {
  const key = accountStatusKey(user);
  const [text, colour] = STATUS[key];
  return { key, label: translate(text), colour };
}

/** Days until expiry, rounded up, at least 0; null without a readable date. */
export function daysLeft(expireAt: unknown, now: number): number | null {
  const t = parseInstant(expireAt);
  if (t === null) return null;
  return Math.max(0, Math.ceil((t - now) / DAY_MS));
}

// How many of the plan panel's six cells are lit for that many days.
export function litCells(days: number | null): number {
  if (days === null || days <= 0) return 0;
  if (days <= 3) return 1;
  if (days <= 7) return 2;
  if (days <= 14) return 3;
  if (days <= 30) return 4;
  if (days <= 60) return 5;
  return 6;
}

export type PlanView = { days: number | null; lit: number; foot: string };

export function planView(user: UserProfile | null, now: number): PlanView {
  const days = daysLeft(user?.expire_at, now);
  const limit = typeof user?.traffic_limit_bytes === 'number' ? user.traffic_limit_bytes : 0;
  const traffic =
    limit > 0 ? translate(H.usedOf, formatBytes(user?.used_traffic_bytes), formatBytes(limit)) : translate(H.unlimited);
  const date = localDate(user?.expire_at) ?? '—';
  return { days, lit: litCells(days), foot: `${translate(H.expires)} ${date}${traffic}` };
}

export type SpeedView = {
  gaugeValue: number;
  gaugeMax: number;
  down: string;
  peak: string;
  used: string;
  duration: string;
};

export function speedView(
  s: { connected: boolean; currentSpeed: number; peakSpeed: number; seconds: number },
  user: UserProfile | null,
): SpeedView {
  const gauge = gaugeScale(s.connected, s.currentSpeed, s.peakSpeed);
  return {
    gaugeValue: gauge.value,
    gaugeMax: gauge.max,
    down: speedFigure(s.connected, s.currentSpeed),
    peak: speedFigure(s.connected, s.peakSpeed),
    used: user ? formatBytes(user.used_traffic_bytes) : '0 B',
    duration: s.connected && s.seconds > 0 ? formatDuration(s.seconds) : '00:00:00',
  };
}

// The frame's own banners between the update notice and the account panels;
// the connect panel's notice and offline banners sit between buy and stale.
export type FrameBanners = { buy: boolean; stale: boolean; verify: boolean };

export function frameBanners(s: {
  buyBannerShown: boolean;
  staleProfile: boolean;
  offline: boolean;
  user: UserProfile | null;
}): FrameBanners {
  return {
    buy: s.buyBannerShown,
    stale: s.staleProfile && !s.offline,
    verify: s.user !== null && s.user.email_verified !== true,
  };
}

// The core's own name never reaches the user: it reads as "the proxy core".
export function plainCoreName(text: string): string {
  return text.replace(/sing[-_ ]?box/gi, () => translate(H.coreName));
}
