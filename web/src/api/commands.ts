// One wrapper per native command the page uses. Each takes apiBase and the
// access token from the session store at call time, so a call never carries
// the credentials of a session that has since ended.
import { invoke, type CommandArgs } from '../bridge';
import { mergeClientConfig } from '../config/clientConfig';
import { translate } from '../i18n';
import { T } from '../i18n/texts';
import { isPlainObject } from '../lib/storage';
import { refreshTokenLoaded } from '../session/refreshToken';
import { getSession, useSession } from '../session/store';
import { PageError, errorStatus, evictedDeviceLimit, isAuthRejection } from './errors';

export type RenewResult = 'ok' | 'auth_failed' | 'network';
export const TELEGRAM_LINK_PREFIX = 'https://t.me/';

const notSignedIn = () => new PageError(translate(T.notSignedIn));

let renewal: Promise<RenewResult> | null = null;
let evictedUserId: unknown = undefined;
export let lastDiagnosis: unknown = undefined;

export function setLastDiagnosis(report: unknown): void {
  lastDiagnosis = report;
}

export function takeEvictedUserId(): unknown {
  const id = evictedUserId;
  evictedUserId = undefined;
  return id;
}

export function endSession(deviceLimit?: number): void {
  const s = getSession();
  if (!s.accessToken && !s.refreshToken) return;
  const id = s.user?.id;
  evictedUserId = id === undefined || id === null ? undefined : id;
  if (deviceLimit !== undefined) {
    s.setUserInitiatedDisconnect(true);
    invoke('cmd_disconnect').catch(() => {});
    s.setConnectedAt(null);
    s.setRescueTag(null);
  }
  getSession().expireSession(deviceLimit ?? null);
}

async function doRenew(): Promise<RenewResult> {
  await refreshTokenLoaded();
  const { apiBase, refreshToken } = getSession();
  if (!refreshToken) return 'auth_failed';
  try {
    const answer = await invoke<{ access_token: string; refresh_token: string }>('cmd_refresh', {
      apiBase,
      refreshToken,
    });
    const now = getSession();
    if (now.refreshToken !== refreshToken) return now.accessToken ? 'ok' : 'auth_failed';
    now.setSession(answer.access_token, answer.refresh_token, now.user);
    return 'ok';
  } catch (e) {
    if (isAuthRejection(e)) {
      if (getSession().refreshToken === refreshToken) endSession(evictedDeviceLimit(e));
      return 'auth_failed';
    }
    return 'network';
  }
}

// Single flight: one burst of 401s costs one cmd_refresh.
export function renewSession(): Promise<RenewResult> {
  if (!renewal) {
    renewal = doRenew().finally(() => {
      renewal = null;
    });
  }
  return renewal;
}

export async function callCommand<R = unknown>(name: string, extra: CommandArgs = {}): Promise<R> {
  const first = getSession();
  if (!first.accessToken) throw notSignedIn();
  try {
    return await invoke<R>(name, { apiBase: first.apiBase, accessToken: first.accessToken, ...extra });
  } catch (e) {
    if (errorStatus(e) !== 401) throw e;
    if ((await renewSession()) !== 'ok') throw e;
    const now = getSession();
    if (!now.accessToken) throw e;
    return await invoke<R>(name, { apiBase: now.apiBase, accessToken: now.accessToken, ...extra });
  }
}

// Own two attempts for the commands whose failures are plain texts; any
// failure reads as "no answer".
async function withOneRenewal<R>(name: string, accept: (answer: unknown) => R | null): Promise<R | null> {
  const first = getSession();
  if (!first.accessToken) return null;
  try {
    return accept(await invoke(name, { apiBase: first.apiBase, accessToken: first.accessToken }));
  } catch (e) {
    if (errorStatus(e) !== 401) return null;
    if ((await renewSession()) !== 'ok') return null;
    const now = getSession();
    if (!now.accessToken) return null;
    try {
      return accept(await invoke(name, { apiBase: now.apiBase, accessToken: now.accessToken }));
    } catch {
      return null;
    }
  }
}

function tokenArgs(): { apiBase: string; accessToken: string } {
  const { apiBase, accessToken } = getSession();
  if (!accessToken) throw notSignedIn();
  return { apiBase, accessToken };
}

async function guarded<R>(name: string, extra: CommandArgs = {}): Promise<R> {
  return invoke<R>(name, { ...tokenArgs(), ...extra });
}

export type LoginResp = {
  access_token: string;
  refresh_token: string;
  expires_in: number;
  user_id: number;
  email: string;
  bootstrap_endpoints: string[];
  client_config: unknown;
  subscription_url: string | null;
};

export function rememberSubscriptionUrl(answer: unknown): void {
  const raw = isPlainObject(answer) ? answer.subscription_url : undefined;
  const url = typeof raw === 'string' ? raw.trim() : '';
  useSession.getState().setSubscriptionUrl(url === '' ? null : url);
}

function afterLogin(answer: LoginResp): LoginResp {
  mergeClientConfig(answer?.client_config);
  rememberSubscriptionUrl(answer);
  return answer;
}

export async function signIn(email: string, password: string, totpCode?: string): Promise<LoginResp> {
  const { apiBase } = getSession();
  return afterLogin(await invoke<LoginResp>('cmd_login', { apiBase, email, password, totpCode }));
}

export async function verifyEmailCode(email: string, code: string): Promise<LoginResp> {
  const { apiBase } = getSession();
  return afterLogin(await invoke<LoginResp>('cmd_verify_code', { apiBase, email, code }));
}

export const register = (email: string, password: string) =>
  invoke('cmd_register', { apiBase: getSession().apiBase, email, password });
export const resendVerification = (email: string) =>
  invoke<null>('cmd_resend_verification', { apiBase: getSession().apiBase, email });
export const requestPasswordReset = (email: string) =>
  invoke<null>('cmd_request_password_reset', { apiBase: getSession().apiBase, email });

export async function fetchProfile(): Promise<Record<string, unknown>> {
  const args = tokenArgs();
  try {
    return await invoke('cmd_fetch_user', args);
  } catch (e) {
    const limit = evictedDeviceLimit(e);
    if (limit !== undefined && getSession().accessToken === args.accessToken) endSession(limit);
    throw e;
  }
}

export type Diagnosis = { case_id: number | null; message: string; action: 'reconnect' | 'update' | 'none'; boosted: boolean };

export async function runDiagnosis(report: unknown): Promise<Diagnosis | null> {
  try {
    const a = await callCommand('cmd_client_diagnose', { report });
    const r = isPlainObject(a) ? a : {};
    return {
      case_id: typeof r.case_id === 'number' ? r.case_id : null,
      message: typeof r.message === 'string' ? r.message.trim() : '',
      action: r.action === 'reconnect' || r.action === 'update' ? r.action : 'none',
      boosted: r.boosted === true,
    };
  } catch {
    return null;
  }
}

export type SupportReply = { case_id: number | null; reply: string; escalated: boolean };

export async function sendSupportMessage(text: string, diagnose: unknown): Promise<SupportReply> {
  const a = await callCommand('cmd_support_message', { text, diagnose: diagnose ?? null });
  const r = isPlainObject(a) ? a : {};
  return {
    case_id: typeof r.case_id === 'number' ? r.case_id : null,
    reply: typeof r.reply === 'string' ? r.reply.trim() : '',
    escalated: r.escalated === true,
  };
}

export const fetchCommunityJoinUrl = () =>
  withOneRenewal('cmd_community', (a) => {
    const u = isPlainObject(a) ? a.join_url : undefined;
    return typeof u === 'string' && u.startsWith(TELEGRAM_LINK_PREFIX) ? u : null;
  });

export const fetchSsoCode = () =>
  withOneRenewal('cmd_sso_code', (a) => {
    const c = isPlainObject(a) ? a.code : undefined;
    return typeof c === 'string' && /^[0-9a-f]{64}$/.test(c) ? c : null;
  });

export const fetchAnnouncements = () => guarded('cmd_fetch_announcements');
export const changePassword = (currentPassword: string, newPassword: string) =>
  guarded<null>('cmd_change_password', { currentPassword, newPassword });
export const setup2fa = () => guarded('cmd_setup_2fa');
export const enable2fa = (code: string) => guarded<null>('cmd_enable_2fa', { code });
export const disable2fa = (code: string) => guarded<null>('cmd_disable_2fa', { code });
export const listDevices = () => guarded('cmd_list_devices');
// Device lists may carry numeric ids; the native command reads the id as text.
export const kickDevice = (deviceId: string | number) => guarded<null>('cmd_kick_device', { deviceId: String(deviceId) });

export const fetchSubscription = (userUuid: string) =>
  invoke<string>('cmd_fetch_subscription', {
    apiBase: getSession().apiBase,
    userUuid,
    subUrl: getSession().subscriptionUrl ?? null,
  });
export const pingApi = () => invoke('cmd_ping_api', { apiBase: getSession().apiBase });

export async function n3Upload(): Promise<unknown> {
  const { apiBase, accessToken } = getSession();
  if (!accessToken) return null;
  return invoke('cmd_n3_upload', { apiBase, accessToken });
}

export async function telemetryFlush(): Promise<number> {
  const { apiBase, accessToken } = getSession();
  if (!accessToken) return 0;
  return invoke<number>('cmd_telemetry_flush', { apiBase, accessToken });
}

export type SmartConnectArgs = {
  api_base: string;
  user_uuid: string;
  sub_url: string | null;
  tun_mode: boolean;
  preferred_tag: string | null;
  mode: string;
};

function connectArgs(preferred: string | null, mode: 'connect' | 'reconnect'): SmartConnectArgs {
  const s = getSession();
  const uuid = s.user?.uuid;
  if (typeof uuid !== 'string' || uuid === '') throw new PageError(translate(T.userInfoMissing));
  return {
    api_base: s.apiBase,
    user_uuid: uuid,
    sub_url: s.subscriptionUrl ?? null,
    tun_mode: s.tunMode === true,
    preferred_tag: preferred && preferred !== 'auto' ? preferred : null,
    mode,
  };
}

export async function connectSmart(tag: string | null, mode: 'connect' | 'reconnect' = 'connect') {
  return invoke('cmd_connect_smart', { args: connectArgs(tag, mode) });
}

export async function connectBackup() {
  return invoke('cmd_connect_backup', { args: connectArgs(null, 'connect') });
}

export const lkgcStatus = (userUuid: string) => invoke('cmd_lkgc_status', { userUuid });
export const lkgcConfig = (userUuid: string) => invoke<string | null>('cmd_lkgc_config', { userUuid });
export const lkgcWipe = () => invoke<null>('cmd_lkgc_wipe');
export const n3LineRoles = (configJson: string) => invoke<Record<string, string>>('cmd_n3_line_roles', { configJson });
export const disconnect = () => invoke<null>('cmd_disconnect');
export const isConnected = () => invoke<boolean>('cmd_is_connected');
export const testProxy = () => invoke('cmd_test_proxy');
export const probeSite = (url: string) => invoke('cmd_probe_site', { url });
export const exitIp = () => invoke<[string, string] | null>('cmd_exit_ip');
export const proxyGuard = () => invoke('cmd_proxy_guard');
export const singboxLogs = () => invoke<string[]>('cmd_get_singbox_logs');
export const currentPort = () => invoke<number>('cmd_current_port');
export const pingNode = (host: string, port: number) => invoke<number>('cmd_ping_node', { host, port });
export const platform = () => invoke<string>('cmd_platform');

export function isTunPlatform(name: string): boolean {
  return name === 'windows' || name === 'macos';
}

export function terminalProxyCommand(port: number): string {
  const h = `http://127.0.0.1:${port}`;
  const s = `socks5://127.0.0.1:${port}`;
  return `export https_proxy=${h} http_proxy=${h} all_proxy=${s} no_proxy=localhost,127.0.0.1`;
}

// For tests: forget the module-level slots.
export function resetCommandState(): void {
  renewal = null;
  evictedUserId = undefined;
  lastDiagnosis = undefined;
}
