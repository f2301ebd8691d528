import { fetchClientConfig, probeDirect, storedClientConfig } from '../native/native';
import { setServerStrings } from '../i18n';
import { isPlainObject } from '../lib/storage';
import { useSession } from '../session/store';

// The operator's addresses built into this page; the client configuration
// from the control plane overrides them at run time.
const env = import.meta.env;
export const BUILTIN = {
  site_base: env.VITE_ZORV_SITE_BASE ?? 'https://www.zorvshield.example',
  download_base: env.VITE_ZORV_DOWNLOAD_BASE ?? 'https://download.zorvshield.example',
  support_email: env.VITE_ZORV_SUPPORT_EMAIL ?? 'support@zorvshield.example',
  telegram_url: env.VITE_ZORV_TELEGRAM_URL ?? 'https://t.zorvshield.example/zorvshield_support',
  community_url: env.VITE_ZORV_COMMUNITY_URL ?? 'https://community.zorvshield.example',
  ai_group_tag: '🤖 AI 专线',
  stable_group_tag: '🛡 稳定优先',
  game_group_tag: '⚡ 影音游戏',
} as const;

type StringKey = keyof typeof BUILTIN;

export type Tiers = { fast: number; smooth: number; ok: number };
const BUILTIN_TIERS: Record<string, readonly [number, number, number]> = {
  anytls: [250, 550, 800],
  hysteria2: [100, 200, 250],
  vless: [100, 200, 250],
  tcp_connect: [100, 200, 250],
  default: [250, 550, 800],
};
const BUILTIN_DISPLAY_MODES: Record<string, string> = { cf_backup: 'neutral' };

export const REFRESH_MIN_GAP_MS = 300_000;
// These mirror the latest configuration: absent there means absent here.
const MIRRORED_KEYS = ['strings', 'strings_rev', 'features', 'min_versions', 'diagnose_sites'];

let config: Record<string, unknown> = {};
const listeners = new Set<() => void>();
let lastSuccess = 0;
let lastAttempt = 0;
let inFlight: Promise<void> | null = null;

export function currentClientConfig(): Readonly<Record<string, unknown>> {
  return config;
}

// For tests: back to the state of a freshly loaded page.
export function resetClientConfig(): void {
  config = {};
  lastSuccess = 0;
  lastAttempt = 0;
  inFlight = null;
}

export function mergeClientConfig(incoming: unknown): void {
  if (!isPlainObject(incoming)) return;
  const next: Record<string, unknown> = { ...config, ...incoming };
  for (const k of MIRRORED_KEYS) if (!(k in incoming)) delete next[k];
  config = next;
  setServerStrings(next.strings);
  for (const l of [...listeners]) {
    try {
      l();
    } catch {
      // a broken listener must not keep the others from hearing about the change
    }
  }
}

export function onClientConfigChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function configString(key: StringKey): string {
  const v = config[key];
  return typeof v === 'string' && v !== '' ? v : BUILTIN[key];
}

export const siteBase = () => configString('site_base');
export const downloadBase = () => configString('download_base');
export const supportEmail = () => configString('support_email');
export const supportChatUrl = () => configString('telegram_url');
export const communityUrl = () => configString('community_url');
export const aiGroupTag = () => configString('ai_group_tag');
export const stableGroupTag = () => configString('stable_group_tag');
export const gameGroupTag = () => configString('game_group_tag');

export function communityJoinUrl(): string {
  const v = config.community_join_url;
  return typeof v === 'string' && v.startsWith('https://') ? v : '';
}

function lastPathSegment(url: string): string {
  const cut = url.split(/[?#]/, 1)[0];
  const parts = cut.split('/').filter((p) => p !== '');
  return parts.at(-1) ?? '';
}

export function supportChatHandle(): string {
  return '@' + (lastPathSegment(supportChatUrl()) || lastPathSegment(BUILTIN.telegram_url));
}

function cleanBase(v: unknown): string {
  return (typeof v === 'string' ? v : '').trim().replace(/\/+$/, '');
}

function httpsUnique(values: unknown[]): string[] {
  const out: string[] = [];
  for (const v of values) {
    const b = cleanBase(v);
    if (b.startsWith('https://') && !out.includes(b)) out.push(b);
  }
  return out;
}

export function siteBaseCandidates(): string[] {
  const backups = config.site_base_backups;
  const list = Array.isArray(backups) && backups.length > 0 ? backups : [BUILTIN.download_base];
  return httpsUnique([siteBase(), ...list]);
}

async function probe(base: string): Promise<boolean> {
  try {
    const status = await probeDirect(`${base}/api/v1/plans`);
    return typeof status === 'number' && status >= 200 && status < 400;
  } catch {
    return false;
  }
}

export async function pickSiteBase(): Promise<string> {
  const c = siteBaseCandidates();
  if (c.length === 0) return siteBase();
  if (c.length === 1) return c[0];
  if (await probe(c[0])) return c[0];
  const rest = c.slice(1);
  const results = await Promise.all(rest.map(probe));
  const i = results.indexOf(true);
  return i >= 0 ? rest[i] : c[0];
}

export function downloadBases(): string[] {
  return httpsUnique([downloadBase(), siteBase(), BUILTIN.download_base]);
}

function validTiers(v: unknown): v is [number, number, number] {
  return (
    Array.isArray(v) &&
    v.length === 3 &&
    v.every((x) => typeof x === 'number' && Number.isFinite(x)) &&
    0 < v[0] &&
    v[0] < v[1] &&
    v[1] < v[2]
  );
}

export function latencyTiers(kind?: string): Tiers {
  const k = (kind ?? '').toLowerCase();
  const conf = isPlainObject(config.latency_tiers) ? config.latency_tiers : {};
  const pick = [conf[k], conf.default, BUILTIN_TIERS[k], BUILTIN_TIERS.default].find(validTiers)!;
  return { fast: pick[0], smooth: pick[1], ok: pick[2] };
}

export type DisplayMode = 'tier' | 'neutral' | 'hidden';
export function latencyDisplayMode(role?: string | null): DisplayMode {
  if (!role) return 'tier';
  const conf = isPlainObject(config.latency_display_modes) ? config.latency_display_modes : {};
  const v = conf[role] ?? BUILTIN_DISPLAY_MODES[role];
  return v === 'neutral' || v === 'hidden' ? v : 'tier';
}

export function n3UploadEnabled(): boolean {
  const n3 = config.n3;
  return isPlainObject(n3) && isPlainObject(n3.upload) && n3.upload.desktop === true;
}

export function n3UploadIntervalMinutes(): number {
  const n3 = config.n3;
  const v = isPlainObject(n3) ? n3.upload_interval_minutes : undefined;
  return typeof v === 'number' && v > 0 ? v : 30;
}

export function configRefreshMinutes(): number {
  const v = config.config_refresh_minutes;
  return typeof v === 'number' && v > 0 ? v : 360;
}

function stripV(s: string): string {
  return s.startsWith('v') || s.startsWith('V') ? s.slice(1) : s;
}

export function latestVersion(platform: string): { version: string; url: string } | null {
  const all = config.latest_versions;
  const entry = isPlainObject(all) ? all[platform] : undefined;
  const rec = isPlainObject(entry) ? entry : {};
  const version = typeof rec.version === 'string' ? stripV(rec.version.trim()) : '';
  const url = typeof rec.url === 'string' ? rec.url.trim() : '';
  if (version === '' || !url.startsWith('https://')) return null;
  return { version, url };
}

export function minVersion(platform: string): string | null {
  const all = config.min_versions;
  if (!isPlainObject(all)) return null;
  const v = all[platform];
  if (typeof v !== 'string') return null;
  const s = stripV(v.trim());
  return /^\d+(\.\d+)*$/.test(s) ? s : null;
}

function versionParts(v: string): number[] {
  const pieces = stripV(v).split(/[.+-]/).slice(0, 3);
  const nums = pieces.map((p) => {
    const m = /^\d+/.exec(p);
    return m ? parseInt(m[0], 10) : 0;
  });
  while (nums.length < 3) nums.push(0);
  return nums;
}

export function isNewerVersion(a: string, b: string): boolean {
  const x = versionParts(a);
  const y = versionParts(b);
  for (let i = 0; i < 3; i++) {
    if (x[i] !== y[i]) return x[i] > y[i];
  }
  return false;
}

export function featureEnabled(name: string): boolean {
  const f = config.features;
  if (!isPlainObject(f)) return true;
  return f[name] !== false;
}

export function diagnoseSites(builtIn: Record<string, string>): Record<string, string> {
  const list = config.diagnose_sites;
  if (!Array.isArray(list)) return builtIn;
  // A Map, so that a site named like an object member ("constructor") is
  // neither taken for a duplicate nor lost.
  const kept = new Map<string, string>();
  for (const e of list) {
    if (!isPlainObject(e)) continue;
    const name = typeof e.name === 'string' ? e.name.trim() : '';
    const url = typeof e.url === 'string' ? e.url.trim() : '';
    if (name === '' || !/^https?:\/\//i.test(url) || kept.has(name)) continue;
    kept.set(name, url);
  }
  return kept.size > 0 ? Object.fromEntries(kept) : builtIn;
}

export function refreshClientConfig(apiBase: string, force = false): Promise<void> {
  const now = Date.now();
  if (!force && (now - lastSuccess < configRefreshMinutes() * 60_000 || now - lastAttempt < REFRESH_MIN_GAP_MS)) {
    return Promise.resolve();
  }
  if (inFlight) return inFlight;
  lastAttempt = now;
  const run = (async () => {
    try {
      const answer = await fetchClientConfig(apiBase, useSession.getState().accessToken ?? null);
      if (answer !== null && answer !== undefined) {
        mergeClientConfig(answer);
        lastSuccess = Date.now();
      }
    } catch {
      // the next unforced refresh may try again after the minimum gap
    } finally {
      inFlight = null;
    }
  })();
  inFlight = run;
  return run;
}

export async function loadClientConfig(apiBase: string): Promise<void> {
  try {
    mergeClientConfig(await storedClientConfig());
  } catch {
    // no cached configuration: the built-in values stay
  }
  await refreshClientConfig(apiBase, true);
}
