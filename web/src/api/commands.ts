// One wrapper per native command the page uses. Each takes apiBase and the
// access token from the session store at call time, so a call never carries
// the credentials of a session that has since ended.
import { mergeClientConfig } from '../config/clientConfig';
import { translate } from '../i18n';
import { T } from '../i18n/texts';
import { isPlainObject } from '../lib/storage';
import { refreshTokenLoaded } from '../session/refreshToken';
import { getSession, useSession } from '../session/store';
import { PageError, errorStatus, evictedDeviceLimit, isAuthRejection } from './errors';
import {
  command,
  disconnect,
  type AnswerOf,
  type ArgList,
  type ArgsOf,
  type CommandName,
  type LoginAnswer,
  type SmartConnectArgs,
} from '../native/native';

export * from '../native/native';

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
    disconnect().catch(() => {});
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
    const answer = await command('cmd_refresh', { apiBase, refreshToken });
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

type TokenArgs = { apiBase: string; accessToken: string };
/** The commands that carry the session's access token. */
export type TokenCommand = { [K in CommandName]: ArgsOf<K> extends TokenArgs ? K : never }[CommandName];
/** A token command's own arguments, beside the credentials. */
export type ExtraOf<K extends TokenCommand> = Omit<ArgsOf<K>, keyof TokenArgs>;

function withToken<K extends TokenCommand>(name: K, credentials: TokenArgs, extra: ExtraOf<K> | undefined) {
  const args = { ...credentials, ...extra } as ArgsOf<K>;
  return (command as (n: K, a: ArgsOf<K>) => Promise<AnswerOf<K>>)(name, args);
}

export async function callCommand<K extends TokenCommand>(name: K, ...rest: ArgList<ExtraOf<K>>): Promise<AnswerOf<K>> {
  const extra = rest[0] as ExtraOf<K> | undefined;
  const first = getSession();
  if (!first.accessToken) throw notSignedIn();
  try {
    return await withToken(name, { apiBase: first.apiBase, accessToken: first.accessToken }, extra);
  } catch (e) {
    if (errorStatus(e) !== 401) throw e;
    if ((await renewSession()) !== 'ok') throw e;
    const now = getSession();
    if (!now.accessToken) throw e;
    return await withToken(name, { apiBase: now.apiBase, accessToken: now.accessToken }, extra);
  }
}

type NoExtraTokenCommand = 'cmd_community' | 'cmd_sso_code';

// One attempt, and any failure reads as "no answer". These commands fail with
// plain texts, which carry no status, so a lapsed token cannot be told from
// any other failure and nothing here renews the session: the wrappers that
// carry a status (callCommand) do that.
async function oneAttempt<K extends NoExtraTokenCommand, R>(
  name: K,
  accept: (answer: AnswerOf<K>) => R | null,
): Promise<R | null> {
  const { apiBase, accessToken } = getSession();
  if (!accessToken) return null;
  try {
    return accept(await command(name, { apiBase, accessToken }));
  } catch {
    return null;
  }
}

function tokenArgs(): TokenArgs {
  const { apiBase, accessToken } = getSession();
  if (!accessToken) throw notSignedIn();
  return { apiBase, accessToken };
}

// Async, so a missing token is a rejected promise like any other failure.
async function guarded<K extends TokenCommand>(name: K, ...rest: ArgList<ExtraOf<K>>): Promise<AnswerOf<K>> {
  return withToken(name, tokenArgs(), rest[0] as ExtraOf<K> | undefined);
}

export type LoginResp = LoginAnswer;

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
  return afterLogin(await command('cmd_login', { apiBase, email, password, totpCode }));
}

export async function verifyEmailCode(email: string, code: string): Promise<LoginResp> {
  const { apiBase } = getSession();
  return afterLogin(await command('cmd_verify_code', { apiBase, email, code }));
}

export const register = (email: string, password: string) =>
  command('cmd_register', { apiBase: getSession().apiBase, email, password });
export const resendVerification = (email: string) =>
  command('cmd_resend_verification', { apiBase: getSession().apiBase, email });
export const requestPasswordReset = (email: string) =>
  command('cmd_request_password_reset', { apiBase: getSession().apiBase, email });

export async function fetchProfile(): Promise<Record<string, unknown>> {
  const args = tokenArgs();
  try {
    // The control plane's document; the callers read the members they need.
    return (await command('cmd_fetch_user', args)) as Record<string, unknown>;
  } catch (e) {
    const limit = evictedDeviceLimit(e);
    if (limit !== undefined && getSession().accessToken === args.accessToken) endSession(limit);
    throw e;
  }
}

export type Diagnosis = {
  case_id: number | null;
  message: string;
  action: 'reconnect' | 'update' | 'none';
  boosted: boolean;
};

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
  oneAttempt('cmd_community', (a) => {
    const u = isPlainObject(a) ? a.join_url : undefined;
    return typeof u === 'string' && u.startsWith(TELEGRAM_LINK_PREFIX) ? u : null;
  });

export const fetchSsoCode = () =>
  oneAttempt('cmd_sso_code', (a) => {
    const c = isPlainObject(a) ? a.code : undefined;
    return typeof c === 'string' && /^[0-9a-f]{64}$/.test(c) ? c : null;
  });

export const fetchAnnouncements = () => guarded('cmd_fetch_announcements');
export const changePassword = (currentPassword: string, newPassword: string) =>
  guarded('cmd_change_password', { currentPassword, newPassword });
export const setup2fa = () => guarded('cmd_setup_2fa');
export const enable2fa = (code: string) => guarded('cmd_enable_2fa', { code });
export const disable2fa = (code: string) => guarded('cmd_disable_2fa', { code });
export const listDevices = () => guarded('cmd_list_devices');
// Device lists may carry numeric ids; the native command reads the id as text.
export const kickDevice = (deviceId: string | number) => guarded('cmd_kick_device', { deviceId: String(deviceId) });

export const fetchSubscription = (userUuid: string) =>
  command('cmd_fetch_subscription', {
    apiBase: getSession().apiBase,
    userUuid,
    subUrl: getSession().subscriptionUrl ?? null,
  });
// Read member by member by the network check, which predates the typed answer.
export const pingApi = (): Promise<unknown> => command('cmd_ping_api', { apiBase: getSession().apiBase });

export async function n3Upload(): Promise<unknown> {
  const { apiBase, accessToken } = getSession();
  if (!accessToken) return null;
  return command('cmd_n3_upload', { apiBase, accessToken });
}

export async function telemetryFlush(): Promise<number> {
  const { apiBase, accessToken } = getSession();
  if (!accessToken) return 0;
  return command('cmd_telemetry_flush', { apiBase, accessToken });
}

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
  return command('cmd_connect_smart', { args: connectArgs(tag, mode) });
}

export async function connectBackup() {
  return command('cmd_connect_backup', { args: connectArgs(null, 'connect') });
}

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
