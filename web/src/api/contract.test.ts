// @vitest-environment jsdom
// The page's half of the page–native contract (contract.json): the generated
// types are current, every declaration reads, and every wrapper sends exactly
// the arguments its command declares (the fake bridge judges each call; the
// setup file fails the test on any stray one). The native half is
// commands.Contract* in the native suite.
import { readFileSync } from 'node:fs';
import { beforeEach, describe, expect, it } from 'vitest';
import {
  GENERATED_PATH,
  callProblems,
  members,
  parseType,
  readContract,
  renderContractTypes,
  type TypeNode,
} from '../../scripts/contract.mjs';
import { loadTranslationState } from '../i18n';
import { initialFields, useSession } from '../session/store';
import { contractViolations, installBridge } from '../test/fakeBridge';
import * as api from './commands';

const contract = readContract();

function refs(node: TypeNode): string[] {
  if (!('of' in node)) return node.kind === 'ref' ? [node.name] : [];
  return (Array.isArray(node.of) ? node.of : [node.of]).flatMap(refs);
}

describe('the contract file', () => {
  it('has its generated types current (run npm run contract after editing it)', () => {
    expect(readFileSync(GENERATED_PATH, 'utf8')).toBe(renderContractTypes(contract));
  });

  it('names only declared types and the two failure forms', () => {
    const used: string[] = [];
    for (const record of Object.values(contract.types)) for (const m of members(record)) used.push(...refs(m.type));
    for (const cmd of [...Object.values(contract.commands), ...Object.values(contract.plugins)]) {
      expect(['text', 'CmdError']).toContain(cmd.error);
      used.push(...refs(parseType(cmd.answer)));
      for (const m of members(cmd.args)) used.push(...refs(m.type));
    }
    expect(used.filter((n) => !(n in contract.types))).toEqual([]);
  });

  it.each([
    ['declared arguments', 'cmd_login', { apiBase: 'a', email: 'e', password: 'p' }, []],
    ['an optional argument as null', 'cmd_login', { apiBase: 'a', email: 'e', password: 'p', totpCode: null }, []],
    [
      'an undeclared key',
      'cmd_probe_site',
      { uri: 'x' },
      ['cmd_probe_site args: undeclared member `uri`', 'cmd_probe_site args: missing member `url`'],
    ],
    ['a wrong type', 'cmd_ping_node', { host: 'h', port: '1' }, ['cmd_ping_node args.port: string, expected u16']],
    [
      'a port out of range',
      'cmd_ping_node',
      { host: 'h', port: 70000 },
      ['cmd_ping_node args.port: number, expected u16'],
    ],
    [
      'arguments to a command that takes none',
      'cmd_disconnect',
      { x: 1 },
      ['cmd_disconnect args: undeclared member `x`'],
    ],
    [
      'a record member missing',
      'cmd_connect_smart',
      { args: { api_base: 'a', user_uuid: 'u', mode: 'connect' } },
      ['cmd_connect_smart args.args: missing member `tun_mode`'],
    ],
    [
      'a nested list element',
      'cmd_update_tray',
      { state: { nodes: [{ tag: 't' }] } },
      ['cmd_update_tray args.state.nodes[0]: missing member `label`'],
    ],
    [
      'a plug-in tuple list',
      'plugin:updater|check',
      { timeout: 1, headers: [['a', 'b'], ['c']] },
      ['plugin:updater|check args.headers[1]: expected a tuple of 2'],
    ],
    ['a name outside it', 'cmd_nothing', {}, ['cmd_nothing: not in the contract']],
  ])('judges %s', (_what, name, args, problems) => {
    expect(callProblems(contract, name, args)).toEqual(problems);
  });
});

// Every wrapper once, signed in, against a bridge that answers every command.
const WRAPPERS: [string, () => Promise<unknown>][] = [
  ['cmd_login', () => api.signIn('e@x', 'pw', '123456')],
  ['cmd_verify_code', () => api.verifyEmailCode('e@x', '123456')],
  ['cmd_register', () => api.register('e@x', 'pw')],
  ['cmd_resend_verification', () => api.resendVerification('e@x')],
  ['cmd_request_password_reset', () => api.requestPasswordReset('e@x')],
  ['cmd_refresh', () => api.renewSession()],
  ['cmd_fetch_user', () => api.fetchProfile()],
  ['cmd_client_diagnose', () => api.runDiagnosis({ steps: [] })],
  ['cmd_support_message', () => api.sendSupportMessage('help', { case: 1 })],
  ['cmd_community', () => api.fetchCommunityJoinUrl()],
  ['cmd_sso_code', () => api.fetchSsoCode()],
  ['cmd_fetch_announcements', () => api.fetchAnnouncements()],
  ['cmd_change_password', () => api.changePassword('old', 'new')],
  ['cmd_setup_2fa', () => api.setup2fa()],
  ['cmd_enable_2fa', () => api.enable2fa('123456')],
  ['cmd_disable_2fa', () => api.disable2fa('123456')],
  ['cmd_list_devices', () => api.listDevices()],
  ['cmd_kick_device', () => api.kickDevice(7)],
  ['cmd_fetch_subscription', () => api.fetchSubscription('u-1')],
  ['cmd_ping_api', () => api.pingApi()],
  ['cmd_n3_upload', () => api.n3Upload()],
  ['cmd_telemetry_flush', () => api.telemetryFlush()],
  ['cmd_connect_smart', () => api.connectSmart('hk-1', 'reconnect')],
  ['cmd_connect_backup', () => api.connectBackup()],
  ['cmd_disconnect', () => api.disconnect()],
  ['cmd_is_connected', () => api.isConnected()],
  ['cmd_test_proxy', () => api.testProxy()],
  ['cmd_probe_site', () => api.probeSite('https://site.test/')],
  ['cmd_probe_direct', () => api.probeDirect('https://site.test/')],
  ['cmd_exit_ip', () => api.exitIp()],
  ['cmd_proxy_guard', () => api.proxyGuard()],
  ['cmd_get_singbox_logs', () => api.singboxLogs()],
  ['cmd_current_port', () => api.currentPort()],
  ['cmd_clash_port', () => api.clashPort()],
  ['cmd_clash_secret', () => api.clashSecret()],
  ['cmd_ping_node', () => api.pingNode('node.test', 443)],
  ['cmd_lkgc_status', () => api.lkgcStatus('u-1')],
  ['cmd_lkgc_config', () => api.lkgcConfig('u-1')],
  ['cmd_lkgc_wipe', () => api.lkgcWipe()],
  ['cmd_n3_line_roles', () => api.n3LineRoles('{}')],
  ['cmd_client_config', () => api.storedClientConfig()],
  ['cmd_refresh_client_config', () => api.fetchClientConfig('https://api.test', null)],
  ['cmd_platform', () => api.platform()],
  ['cmd_client_ident', () => api.clientIdent()],
  ['cmd_exit_app', () => api.exitApp()],
  ['cmd_hide_to_tray', () => api.hideToTray()],
  ['cmd_show_main_window', () => api.showMainWindow()],
  ['cmd_tray_shown', () => api.trayShown()],
  [
    'cmd_update_tray',
    () => api.updateTray({ connected: true, nodes: [{ tag: 't', label: 'T' }], labels: { quit: 'Q' } }),
  ],
  ['cmd_update_via', () => api.updateVia(['https://dl.test'])],
  ['cmd_secret_get', () => api.secretGet('refresh_token')],
  ['cmd_secret_set', () => api.secretSet('refresh_token', 'rt')],
  ['plugin:updater|check', () => api.updaterCheck(5000, [['X-Client', 'zorv']])],
  ['plugin:updater|download_and_install', () => api.updaterDownloadAndInstall(1)],
  ['plugin:process|restart', () => api.restartApp()],
  ['plugin:shell|open', () => api.shellOpen('https://site.test/')],
];

describe('the typed wrappers', () => {
  beforeEach(() => {
    localStorage.clear();
    loadTranslationState();
    api.resetCommandState();
    useSession.setState({
      ...initialFields(),
      apiBase: 'https://api.test',
      accessToken: 'at1',
      refreshToken: 'rt1',
      subscriptionUrl: 'https://sub.test/s',
      user: { id: 42, uuid: 'u-1' },
    });
  });

  it.each(WRAPPERS)('%s sends the declared arguments', async (name, call) => {
    const answer = () => ({ access_token: 'a', refresh_token: 'r' });
    const b = installBridge(Object.fromEntries(WRAPPERS.map(([n]) => [n, answer])));
    await call();
    // A renewal also stores the new refresh token (cmd_secret_set), judged alike.
    expect(b.calls[0]?.cmd).toBe(name);
    // Judged here too, so the failure names the wrapper's own test.
    expect(contractViolations.splice(0)).toEqual([]);
  });

  it('cover every command the contract declares for the page', () => {
    const wrapped = new Set(WRAPPERS.map(([n]) => n));
    // Registered natively for callers the page does not have.
    const unused = [
      'cmd_clash_select',
      'cmd_connect',
      'cmd_fetch_node_catalog',
      'cmd_fetch_plans',
      'cmd_install_tun_helper',
      'cmd_is_admin',
      'cmd_relaunch_as_admin',
      'cmd_secret_delete',
      'cmd_tun_helper_ready',
    ];
    const declared = [...Object.keys(contract.commands), ...Object.keys(contract.plugins)].filter(
      (n) => !unused.includes(n),
    );
    expect(declared.filter((n) => !wrapped.has(n))).toEqual([]);
  });
});
