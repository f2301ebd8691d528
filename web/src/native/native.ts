// The typed door to the bridge, and the wrappers of the commands that need no
// session. Argument names, answers and failures are the ones api/contract.json
// declares (contract.gen.ts is generated from it); commands.ts adds the
// commands that carry the session's credentials and re-exports these, so the
// screens import every command from there. The session store and the client
// configuration import from here directly: commands.ts builds on them.
import { invoke, type CommandArgs } from '../bridge';
import type { Commands, Plugins, TrayState } from './contract.gen';

export type * from './contract.gen';

export type Contract = Commands & Plugins;
export type CommandName = keyof Contract;
export type ArgsOf<K extends CommandName> = Contract[K]['args'];
export type AnswerOf<K extends CommandName> = Contract[K]['answer'];
/** The arguments, optional where the command declares none that are required. */
export type ArgList<A> = Record<string, never> extends A ? [args?: A] : [args: A];

export function command<K extends CommandName>(name: K, ...args: ArgList<ArgsOf<K>>): Promise<AnswerOf<K>> {
  return invoke<AnswerOf<K>>(name, args[0] as CommandArgs | undefined);
}

// Connection and probes.
export const disconnect = () => command('cmd_disconnect');
export const isConnected = () => command('cmd_is_connected');
export const testProxy = () => command('cmd_test_proxy');
export const probeSite = (url: string) => command('cmd_probe_site', { url });
export const probeDirect = (url: string) => command('cmd_probe_direct', { url });
export const exitIp = () => command('cmd_exit_ip');
export const proxyGuard = () => command('cmd_proxy_guard');
export const singboxLogs = () => command('cmd_get_singbox_logs');
export const currentPort = () => command('cmd_current_port');
export const clashPort = () => command('cmd_clash_port');
export const clashSecret = () => command('cmd_clash_secret');
export const pingNode = (host: string, port: number) => command('cmd_ping_node', { host, port });

// The stored configuration and line statistics.
export const lkgcStatus = (userUuid: string) => command('cmd_lkgc_status', { userUuid });
export const lkgcConfig = (userUuid: string) => command('cmd_lkgc_config', { userUuid });
export const lkgcWipe = () => command('cmd_lkgc_wipe');
export const n3LineRoles = (configJson: string) => command('cmd_n3_line_roles', { configJson });

// The client configuration: the copy kept on disk, and a fresh one from the
// control plane (the token is sent when there is one).
export const storedClientConfig = () => command('cmd_client_config');
export const fetchClientConfig = (apiBase: string, accessToken: string | null) =>
  command('cmd_refresh_client_config', { apiBase, accessToken });

// The application and its window.
export const platform = () => command('cmd_platform');
export const clientIdent = () => command('cmd_client_ident');
export const exitApp = () => command('cmd_exit_app');
export const hideToTray = () => command('cmd_hide_to_tray');
export const showMainWindow = () => command('cmd_show_main_window');
export const trayShown = () => command('cmd_tray_shown');
export const updateTray = (state: TrayState) => command('cmd_update_tray', { state });
export const updateVia = (bases: string[]) => command('cmd_update_via', { bases });

// The native secret store.
export const secretGet = (name: string) => command('cmd_secret_get', { name });
export const secretSet = (name: string, value: string) => command('cmd_secret_set', { name, value });

// The shell's plug-ins: the updater, a restart, the desktop browser.
export const updaterCheck = (timeout: number, headers?: [string, string][]) =>
  command('plugin:updater|check', { timeout, headers });
export const updaterDownloadAndInstall = (rid: number) => command('plugin:updater|download_and_install', { rid });
export const restartApp = () => command('plugin:process|restart');
export const shellOpen = (url: string) => command('plugin:shell|open', { path: url });
