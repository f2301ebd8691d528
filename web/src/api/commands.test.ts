// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge } from '../test/fakeBridge';
import { initialFields, useSession } from '../session/store';
import { applyLang, loadTranslationState } from '../i18n';
import { resetClientConfig, siteBase } from '../config/clientConfig';
import * as api from './commands';
import {
  errorCode,
  errorStatus,
  errorText,
  evictedDeviceLimit,
  isAuthRejection,
  isLoginServerUnreachable,
} from './errors';

const cmdError = (status: number | null, code: string | null, message = 'm', device_limit: number | null = null) => ({
  code,
  device_limit,
  message,
  status,
});

beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  resetClientConfig();
  api.resetCommandState();
  useSession.setState({ ...initialFields(), apiBase: 'https://api.test' });
});

function signedIn(access = 'at1', refresh = 'rt1') {
  useSession.setState({ accessToken: access, refreshToken: refresh, user: { id: 42, uuid: 'u-1' } });
}

describe('failure readers', () => {
  it.each([
    ['a string', 'boom', 'boom', undefined, undefined],
    ['a CmdError', cmdError(401, 'x', 'denied'), 'denied', 'x', 401],
    ['an empty code', cmdError(500, '', 'e'), 'e', undefined, 500],
    ['null', null, '', undefined, undefined],
    ['undefined', undefined, '', undefined, undefined],
    ['a page error', new Error('未登录'), '未登录', undefined, undefined],
    ['a number', 7, '7', undefined, undefined],
  ])('%s', (_n, e, text, code, status) => {
    expect(errorText(e)).toBe(text);
    expect(errorCode(e)).toBe(code);
    expect(errorStatus(e)).toBe(status);
  });

  it.each([
    [cmdError(401, 'DEVICE_EVICTED', 'm', 3), 3],
    [cmdError(401, 'device_evicted', 'm', null), 0],
    [cmdError(401, 'device_evicted', 'm', 0), 0],
    [cmdError(403, 'device_evicted', 'm', 3), undefined],
    [cmdError(401, 'other', 'm', 3), undefined],
  ])('evictedDeviceLimit of %o is %s', (e, limit) => {
    expect(evictedDeviceLimit(e)).toBe(limit);
  });

  it('recognises the unreachable marker and auth rejections', () => {
    expect(isLoginServerUnreachable('无法连接登录服务器, 请检查网络.')).toBe(true);
    expect(isLoginServerUnreachable(cmdError(null, null, 'x 无法连接登录服务器'))).toBe(true);
    expect(isAuthRejection(cmdError(403, 'banned'))).toBe(true);
    expect(isAuthRejection(cmdError(401, null))).toBe(false);
  });
});

describe('renewSession', () => {
  it('three concurrent 401s share one cmd_refresh and each retry once with the new token', async () => {
    signedIn();
    let refreshes = 0;
    const b = installBridge({
      cmd_secret_set: () => null,
      cmd_refresh: async () => {
        refreshes++;
        await flush();
        return { access_token: 'at2', refresh_token: 'rt2', expires_in: 3600 };
      },
      cmd_client_diagnose: ({ accessToken }) => {
        if (accessToken === 'at1') throw cmdError(401, 'expired');
        return { case_id: 1, message: ' ok ', action: 'Update', boosted: 'true' };
      },
    });
    const results = await Promise.all([1, 2, 3].map(() => api.runDiagnosis({ r: 1 })));
    expect(refreshes).toBe(1);
    expect(results).toEqual(Array(3).fill({ case_id: 1, message: 'ok', action: 'none', boosted: false }));
    const diag = b.named('cmd_client_diagnose');
    expect(diag.map((c) => c.args.accessToken)).toEqual(['at1', 'at1', 'at1', 'at2', 'at2', 'at2']);
    expect(b.named('cmd_refresh')[0].args).toEqual({ apiBase: 'https://api.test', refreshToken: 'rt1' });
    expect(useSession.getState()).toMatchObject({
      accessToken: 'at2',
      refreshToken: 'rt2',
      user: { id: 42, uuid: 'u-1' },
    });
    expect(b.named('cmd_secret_set').map((c) => c.args.value)).toEqual(['rt2']);
  });

  it('without a refresh token answers auth_failed, sends nothing, keeps the session', async () => {
    useSession.setState({ accessToken: 'at1', refreshToken: null });
    const b = installBridge({});
    expect(await api.renewSession()).toBe('auth_failed');
    expect(b.calls).toHaveLength(0);
    expect(useSession.getState().accessToken).toBe('at1');
  });

  it('drops an answer that arrives after sign-out or a new sign-in', async () => {
    signedIn();
    let release!: () => void;
    installBridge({
      cmd_secret_set: () => null,
      cmd_refresh: () => new Promise((r) => (release = () => r({ access_token: 'late', refresh_token: 'late-rt' }))),
    });
    const first = api.renewSession();
    await flush();
    useSession.getState().clear();
    release();
    expect(await first).toBe('auth_failed');
    expect(useSession.getState().accessToken).toBeNull();

    signedIn();
    const second = api.renewSession();
    await flush();
    useSession.setState({ accessToken: 'other-at', refreshToken: 'other-rt' });
    release();
    expect(await second).toBe('ok');
    expect(useSession.getState()).toMatchObject({ accessToken: 'other-at', refreshToken: 'other-rt' });
  });

  it.each([
    ['401 device_evicted with limit 3', cmdError(401, 'DEVICE_EVICTED', 'm', 3), 'auth_failed', 3, true],
    ['401 device_evicted without a limit', cmdError(401, 'device_evicted', 'm', null), 'auth_failed', 0, true],
    ['403 with a code', cmdError(403, 'account_banned'), 'auth_failed', null, false],
    ['401 without a code', cmdError(401, null), 'network', undefined, false],
    ['a plain text', '无法连接登录服务器, 请检查网络', 'network', undefined, false],
    ['500 with a code', cmdError(500, 'x'), 'network', undefined, false],
  ])('%s', async (_n, failure, result, limit, disconnects) => {
    signedIn();
    const b = installBridge({
      cmd_secret_set: () => null,
      cmd_disconnect: () => null,
      cmd_refresh: () => {
        throw failure;
      },
    });
    useSession.setState({ connectedAt: 5, rescueTag: 'auto' });
    expect(await api.renewSession()).toBe(result);
    const s = useSession.getState();
    if (limit === undefined) {
      expect(s).toMatchObject({ accessToken: 'at1', refreshToken: 'rt1', sessionExpired: false });
    } else {
      expect(s).toMatchObject({
        accessToken: null,
        refreshToken: null,
        sessionExpired: true,
        sessionEvictedLimit: limit,
      });
      expect(api.takeEvictedUserId()).toBe(42);
      expect(api.takeEvictedUserId()).toBeUndefined();
    }
    expect(b.named('cmd_disconnect')).toHaveLength(disconnects ? 1 : 0);
    if (disconnects) expect(s).toMatchObject({ userInitiatedDisconnect: true, connectedAt: null, rescueTag: null });
  });
});

describe('renewal at start-up', () => {
  it('waits for the refresh token load before reading the token', async () => {
    vi.resetModules();
    const store = await import('../session/store');
    const token = await import('../session/refreshToken');
    const cmds = await import('./commands');
    let release!: (v: unknown) => void;
    const b = installBridge({
      cmd_secret_get: () => new Promise((r) => (release = r)),
      cmd_secret_set: () => null,
      cmd_refresh: () => ({ access_token: 'at2', refresh_token: 'rt2' }),
    });
    store.useSession.setState({ accessToken: 'at1', apiBase: 'https://api.test' });
    void token.startRefreshTokenLoad();
    const renewed = cmds.renewSession();
    await flush();
    expect(b.named('cmd_refresh')).toHaveLength(0);
    release('stored-rt');
    expect(await renewed).toBe('ok');
    expect(b.named('cmd_refresh')[0].args).toEqual({ apiBase: 'https://api.test', refreshToken: 'stored-rt' });
  });
});

describe('callCommand', () => {
  it('passes a second 401 on without another renewal', async () => {
    signedIn();
    const b = installBridge({
      cmd_secret_set: () => null,
      cmd_refresh: () => ({ access_token: 'at2', refresh_token: 'rt2' }),
      cmd_support_message: ({ accessToken }) => {
        throw cmdError(401, 'x', `bad ${accessToken}`);
      },
    });
    await expect(api.sendSupportMessage('hi', null)).rejects.toMatchObject({ message: 'bad at2' });
    expect(b.named('cmd_refresh')).toHaveLength(1);
    expect(b.named('cmd_support_message')).toHaveLength(2);
    expect(b.named('cmd_support_message')[0].args).toEqual({
      apiBase: 'https://api.test',
      accessToken: 'at1',
      text: 'hi',
      diagnose: null,
    });
  });

  it('passes the first failure on when the renewal gives network', async () => {
    signedIn();
    installBridge({
      cmd_refresh: () => {
        throw 'offline';
      },
      cmd_support_message: () => {
        throw cmdError(401, null, 'first');
      },
    });
    await expect(api.sendSupportMessage('hi', null)).rejects.toMatchObject({ message: 'first' });
  });

  it('fails without a token with the translated text and sends nothing', async () => {
    const b = installBridge({});
    await expect(api.callCommand('cmd_support_message', { text: 'hi' })).rejects.toThrow('未登录');
    applyLang('en');
    await expect(api.fetchAnnouncements()).rejects.toThrow('Not signed in');
    expect(await api.runDiagnosis({})).toBeNull();
    expect(await api.fetchSsoCode()).toBeNull();
    expect(await api.n3Upload()).toBeNull();
    expect(await api.telemetryFlush()).toBe(0);
    expect(b.calls).toHaveLength(0);
  });
});

describe('wrapper arguments', () => {
  const AUTH = { apiBase: 'https://api.test', accessToken: 'at1' };
  it.each([
    [
      'signIn',
      () => api.signIn('a@b.c', 'pw'),
      'cmd_login',
      { apiBase: 'https://api.test', email: 'a@b.c', password: 'pw' },
    ],
    [
      'signIn with a code',
      () => api.signIn('a@b.c', 'pw', '123456'),
      'cmd_login',
      { apiBase: 'https://api.test', email: 'a@b.c', password: 'pw', totpCode: '123456' },
    ],
    [
      'verifyEmailCode',
      () => api.verifyEmailCode('a@b.c', '654321'),
      'cmd_verify_code',
      { apiBase: 'https://api.test', email: 'a@b.c', code: '654321' },
    ],
    [
      'register',
      () => api.register('a@b.c', 'pw'),
      'cmd_register',
      { apiBase: 'https://api.test', email: 'a@b.c', password: 'pw' },
    ],
    [
      'resendVerification',
      () => api.resendVerification('a@b.c'),
      'cmd_resend_verification',
      { apiBase: 'https://api.test', email: 'a@b.c' },
    ],
    [
      'requestPasswordReset',
      () => api.requestPasswordReset('a@b.c'),
      'cmd_request_password_reset',
      { apiBase: 'https://api.test', email: 'a@b.c' },
    ],
    ['fetchProfile', () => api.fetchProfile(), 'cmd_fetch_user', AUTH],
    ['runDiagnosis', () => api.runDiagnosis({ r: 1 }), 'cmd_client_diagnose', { ...AUTH, report: { r: 1 } }],
    [
      'sendSupportMessage',
      () => api.sendSupportMessage('hi', null),
      'cmd_support_message',
      { ...AUTH, text: 'hi', diagnose: null },
    ],
    ['fetchCommunityJoinUrl', () => api.fetchCommunityJoinUrl(), 'cmd_community', AUTH],
    ['fetchSsoCode', () => api.fetchSsoCode(), 'cmd_sso_code', AUTH],
    ['fetchAnnouncements', () => api.fetchAnnouncements(), 'cmd_fetch_announcements', AUTH],
    [
      'changePassword',
      () => api.changePassword('old', 'new'),
      'cmd_change_password',
      { ...AUTH, currentPassword: 'old', newPassword: 'new' },
    ],
    ['setup2fa', () => api.setup2fa(), 'cmd_setup_2fa', AUTH],
    ['enable2fa', () => api.enable2fa('111111'), 'cmd_enable_2fa', { ...AUTH, code: '111111' }],
    ['disable2fa', () => api.disable2fa('222222'), 'cmd_disable_2fa', { ...AUTH, code: '222222' }],
    ['listDevices', () => api.listDevices(), 'cmd_list_devices', AUTH],
    ['kickDevice', () => api.kickDevice('dev-9'), 'cmd_kick_device', { ...AUTH, deviceId: 'dev-9' }],
    // the native command takes the id as text only
    ['kickDevice with a numeric id', () => api.kickDevice(9), 'cmd_kick_device', { ...AUTH, deviceId: '9' }],
    [
      'fetchSubscription',
      () => api.fetchSubscription('u-1'),
      'cmd_fetch_subscription',
      { apiBase: 'https://api.test', userUuid: 'u-1', subUrl: null },
    ],
    ['pingApi', () => api.pingApi(), 'cmd_ping_api', { apiBase: 'https://api.test' }],
    ['n3Upload', () => api.n3Upload(), 'cmd_n3_upload', AUTH],
    ['telemetryFlush', () => api.telemetryFlush(), 'cmd_telemetry_flush', AUTH],
    ['lkgcStatus', () => api.lkgcStatus('u-1'), 'cmd_lkgc_status', { userUuid: 'u-1' }],
    ['lkgcConfig', () => api.lkgcConfig('u-1'), 'cmd_lkgc_config', { userUuid: 'u-1' }],
    ['lkgcWipe', () => api.lkgcWipe(), 'cmd_lkgc_wipe', {}],
    ['n3LineRoles', () => api.n3LineRoles('{}'), 'cmd_n3_line_roles', { configJson: '{}' }],
    ['disconnect', () => api.disconnect(), 'cmd_disconnect', {}],
    ['isConnected', () => api.isConnected(), 'cmd_is_connected', {}],
    ['testProxy', () => api.testProxy(), 'cmd_test_proxy', {}],
    ['probeSite', () => api.probeSite('https://x'), 'cmd_probe_site', { url: 'https://x' }],
    ['exitIp', () => api.exitIp(), 'cmd_exit_ip', {}],
    ['proxyGuard', () => api.proxyGuard(), 'cmd_proxy_guard', {}],
    ['singboxLogs', () => api.singboxLogs(), 'cmd_get_singbox_logs', {}],
    ['currentPort', () => api.currentPort(), 'cmd_current_port', {}],
    ['pingNode', () => api.pingNode('h.example', 443), 'cmd_ping_node', { host: 'h.example', port: 443 }],
    ['platform', () => api.platform(), 'cmd_platform', {}],
  ] as const)('%s', async (_n, call, cmd, args) => {
    signedIn();
    const b = installBridge({ [cmd]: () => null });
    await (call as () => Promise<unknown>)();
    expect(b.calls).toEqual([{ cmd, args }]);
  });
});

describe('wrappers', () => {
  it.each([
    ['64 lower-case hex', 'a'.repeat(64), 'a'.repeat(64)],
    ['63 characters', 'a'.repeat(63), null],
    ['capitals', 'A'.repeat(64), null],
  ])('fetchSsoCode with %s', async (_n, code, expected) => {
    signedIn();
    installBridge({ cmd_sso_code: () => ({ code }) });
    expect(await api.fetchSsoCode()).toBe(expected);
  });

  // The native side fails these with a plain text (contract.json): whatever it
  // says, the answer is null after that one call, and the session is left as
  // it was.
  it.each([
    ['fetchSsoCode', 'cmd_sso_code', () => api.fetchSsoCode()],
    ['fetchCommunityJoinUrl', 'cmd_community', () => api.fetchCommunityJoinUrl()],
  ] as const)('%s gives null after one failed call and renews nothing', async (_n, cmd, call) => {
    signedIn();
    const b = installBridge({
      [cmd]: () => {
        throw '登录已过期';
      },
    });
    expect(await call()).toBeNull();
    expect(b.calls.map((c) => c.cmd)).toEqual([cmd]);
    expect(useSession.getState()).toMatchObject({ accessToken: 'at1', refreshToken: 'rt1', sessionExpired: false });
  });

  it.each([
    ['https://t.me/+invite', 'https://t.me/+invite'],
    ['https://evil.example/t.me/', null],
    [5, null],
  ])('fetchCommunityJoinUrl with %s', async (url, expected) => {
    signedIn();
    installBridge({ cmd_community: () => ({ join_url: url }) });
    expect(await api.fetchCommunityJoinUrl()).toBe(expected);
  });

  it.each([
    ['auto', null],
    ['', null],
    ['🇯🇵 Tokyo', '🇯🇵 Tokyo'],
  ])('connectSmart with the tag %s sends preferred_tag %s', async (tag, preferred) => {
    signedIn();
    useSession.setState({ subscriptionUrl: 'https://sub', tunMode: false });
    const b = installBridge({ cmd_connect_smart: () => ({ connected: true }), cmd_connect_backup: () => ({}) });
    await api.connectSmart(tag, 'reconnect');
    await api.connectBackup();
    expect(b.calls.map((c) => c.args)).toEqual([
      {
        args: {
          api_base: 'https://api.test',
          user_uuid: 'u-1',
          sub_url: 'https://sub',
          tun_mode: false,
          preferred_tag: preferred,
          mode: 'reconnect',
        },
      },
      {
        args: {
          api_base: 'https://api.test',
          user_uuid: 'u-1',
          sub_url: 'https://sub',
          tun_mode: false,
          preferred_tag: null,
          mode: 'connect',
        },
      },
    ]);
  });

  it('connectSmart without a user uuid fails and sends nothing', async () => {
    useSession.setState({ accessToken: 'at', user: { id: 1 } });
    const b = installBridge({});
    await expect(api.connectSmart('auto')).rejects.toThrow('用户信息缺失');
    expect(b.calls).toHaveLength(0);
  });

  it('signIn merges the client configuration and remembers the subscription url', async () => {
    const b = installBridge({
      cmd_login: () => ({
        access_token: 'a',
        refresh_token: 'r',
        client_config: { site_base: 'https://new.site' },
        subscription_url: ' https://sub/x ',
      }),
      cmd_verify_code: () => ({ access_token: 'a', refresh_token: 'r', client_config: null, subscription_url: 5 }),
    });
    await api.signIn('e@x', 'pw');
    expect(b.calls[0].args).toEqual({ apiBase: 'https://api.test', email: 'e@x', password: 'pw' });
    expect(siteBase()).toBe('https://new.site');
    expect(useSession.getState().subscriptionUrl).toBe('https://sub/x');
    await api.verifyEmailCode('e@x', '123456');
    expect(useSession.getState().subscriptionUrl).toBeNull();
    expect(siteBase()).toBe('https://new.site');
  });

  it('fetchProfile ends the session on eviction only while the token is unchanged', async () => {
    signedIn();
    let release!: () => void;
    installBridge({
      cmd_secret_set: () => null,
      cmd_disconnect: () => null,
      cmd_fetch_user: () => new Promise((_r, rej) => (release = () => rej(cmdError(401, 'device_evicted', 'gone', 2)))),
    });
    const p = api.fetchProfile();
    await flush();
    useSession.setState({ accessToken: 'new-at' });
    release();
    await expect(p).rejects.toMatchObject({ message: 'gone' });
    expect(useSession.getState()).toMatchObject({ accessToken: 'new-at', sessionExpired: false });

    const q = api.fetchProfile();
    await flush();
    release();
    await expect(q).rejects.toMatchObject({ message: 'gone' });
    expect(useSession.getState()).toMatchObject({ accessToken: null, sessionExpired: true, sessionEvictedLimit: 2 });
  });

  it('terminalProxyCommand and isTunPlatform', () => {
    expect(api.terminalProxyCommand(2080)).toBe(
      'export https_proxy=http://127.0.0.1:2080 http_proxy=http://127.0.0.1:2080 all_proxy=socks5://127.0.0.1:2080 no_proxy=localhost,127.0.0.1',
    );
    expect(['windows', 'macos', 'linux'].map(api.isTunPlatform)).toEqual([true, true, false]);
  });
});

vi.spyOn(console, 'warn').mockImplementation(() => {});
