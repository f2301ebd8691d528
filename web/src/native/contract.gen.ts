// Generated from contract.json by scripts/contract.mjs (npm run contract): edit
// that file, never this one. The unit tests fail while the two disagree.

/** Any JSON value: a document the control plane wrote, passed through. */
export type Json = unknown;

export type CmdError = {
  code: string | null;
  device_limit: number | null;
  message: string;
  status: number | null;
};

export type LoginAnswer = {
  access_token: string;
  refresh_token: string;
  expires_in: number;
  user_id: number;
  email: string;
  bootstrap_endpoints: string[];
  client_config: Json;
  subscription_url: string | null;
};

export type RegisterAnswer = {
  user_id: number;
  need_email_verified: boolean;
};

export type RefreshAnswer = {
  access_token: string;
  refresh_token: string;
  expires_in: number;
};

export type SiteProbe = {
  ok: boolean;
  status: number;
  latency_ms: number;
  reason?: string;
};

export type ProbeResult = {
  code: number;
  latency_ms: number;
  ok: boolean;
  reason?: string;
  singbox_alive: boolean;
};

export type ProxyGuard = {
  mode: string;
  ok: boolean;
  checked: boolean;
  detail: string;
  repairs: number;
  last_error: string;
};

export type ClientIdent = {
  ident: string;
  platform: string;
  version: string;
  header: string;
  update_check_timeout_ms: number;
};

export type ConnectArgs = {
  config_json: string;
  tun_mode?: boolean;
};

export type SmartConnectArgs = {
  api_base: string;
  user_uuid: string;
  tun_mode: boolean;
  preferred_tag?: string | null;
  mode: string;
  sub_url?: string | null;
};

export type ConnectAnswer = {
  connected: boolean;
  source: string | null;
  tag: string | null;
  rescued_to_auto: boolean;
  promoted: boolean;
  lkgc_slot: string | null;
  stage: string | null;
  reason: string | null;
  telemetry: Json;
  backup: boolean;
};

export type LkgcStatus = {
  present: boolean;
  slot: string | null;
  fetched_at: number | null;
  last_successful_connection_at: number | null;
  verified_at: number | null;
  node_count: number;
  last_working_tag: string | null;
  client_version: string | null;
  schema_version: number | null;
  error: string | null;
  key_backend: string;
};

export type N3Report = {
  disabled: boolean;
  sent: number;
  accepted: number;
  duplicates: number;
  skipped: string;
};

export type TrayNode = {
  tag: string;
  label: string;
};

export type TrayLabels = {
  show?: string;
  connect?: string;
  disconnect?: string;
  busy?: string;
  line?: string;
  more_nodes?: string;
  refresh_nodes?: string;
  mode?: string;
  mode_rule?: string;
  mode_global?: string;
  method?: string;
  method_sysproxy?: string;
  method_tun?: string;
  method_locked?: string;
  close_behavior?: string;
  close_ask?: string;
  close_minimize?: string;
  close_exit?: string;
  quit?: string;
};

export type TrayState = {
  logged_in?: boolean;
  connected?: boolean;
  busy?: boolean;
  global_mode?: boolean;
  tun_mode?: boolean;
  tun_supported?: boolean;
  close_action?: string;
  selected_tag?: string;
  scenes?: TrayNode[];
  nodes?: TrayNode[];
  tooltip?: string;
  labels?: TrayLabels;
};

export type UpdateCheck = {
  rid: number;
  version: string;
  currentVersion: string;
  body: string;
};

export type Commands = {
  'cmd_change_password': {
    args: {
      apiBase: string;
      accessToken: string;
      currentPassword: string;
      newPassword: string;
    };
    answer: null;
    error: string;
  };
  'cmd_clash_port': {
    args: Record<string, never>;
    answer: number;
    error: string;
  };
  'cmd_clash_secret': {
    args: Record<string, never>;
    answer: string;
    error: string;
  };
  'cmd_clash_select': {
    args: {
      tag: string;
    };
    answer: null;
    error: string;
  };
  'cmd_client_config': {
    args: Record<string, never>;
    answer: Json;
    error: string;
  };
  'cmd_client_diagnose': {
    args: {
      apiBase: string;
      accessToken: string;
      report: Json;
    };
    answer: Json;
    error: CmdError | string;
  };
  'cmd_client_ident': {
    args: Record<string, never>;
    answer: ClientIdent;
    error: string;
  };
  'cmd_community': {
    args: {
      apiBase: string;
      accessToken: string;
    };
    answer: Json;
    error: string;
  };
  'cmd_connect': {
    args: {
      args: ConnectArgs;
    };
    answer: null;
    error: string;
  };
  'cmd_connect_backup': {
    args: {
      args: SmartConnectArgs;
    };
    answer: ConnectAnswer;
    error: string;
  };
  'cmd_connect_smart': {
    args: {
      args: SmartConnectArgs;
    };
    answer: ConnectAnswer;
    error: string;
  };
  'cmd_current_port': {
    args: Record<string, never>;
    answer: number;
    error: string;
  };
  'cmd_disable_2fa': {
    args: {
      apiBase: string;
      accessToken: string;
      code: string;
    };
    answer: null;
    error: string;
  };
  'cmd_disconnect': {
    args: Record<string, never>;
    answer: null;
    error: string;
  };
  'cmd_enable_2fa': {
    args: {
      apiBase: string;
      accessToken: string;
      code: string;
    };
    answer: null;
    error: string;
  };
  'cmd_exit_app': {
    args: Record<string, never>;
    answer: null;
    error: string;
  };
  'cmd_exit_ip': {
    args: Record<string, never>;
    answer: [string, string] | null;
    error: string;
  };
  'cmd_fetch_announcements': {
    args: {
      apiBase: string;
      accessToken: string;
    };
    answer: Json;
    error: string;
  };
  'cmd_fetch_node_catalog': {
    args: {
      apiBase: string;
      accessToken: string;
    };
    answer: Json;
    error: string;
  };
  'cmd_fetch_plans': {
    args: {
      apiBase: string;
    };
    answer: Json;
    error: string;
  };
  'cmd_fetch_subscription': {
    args: {
      apiBase: string;
      userUuid: string;
      subUrl?: string | null;
    };
    answer: string;
    error: string;
  };
  'cmd_fetch_user': {
    args: {
      apiBase: string;
      accessToken: string;
    };
    answer: Json;
    error: CmdError | string;
  };
  'cmd_get_singbox_logs': {
    args: Record<string, never>;
    answer: string[];
    error: string;
  };
  'cmd_hide_to_tray': {
    args: Record<string, never>;
    answer: null;
    error: string;
  };
  'cmd_install_tun_helper': {
    args: Record<string, never>;
    answer: null;
    error: string;
  };
  'cmd_is_admin': {
    args: Record<string, never>;
    answer: boolean;
    error: string;
  };
  'cmd_is_connected': {
    args: Record<string, never>;
    answer: boolean;
    error: string;
  };
  'cmd_kick_device': {
    args: {
      apiBase: string;
      accessToken: string;
      deviceId: string;
    };
    answer: null;
    error: string;
  };
  'cmd_list_devices': {
    args: {
      apiBase: string;
      accessToken: string;
    };
    answer: Json;
    error: string;
  };
  'cmd_lkgc_config': {
    args: {
      userUuid: string;
    };
    answer: string | null;
    error: string;
  };
  'cmd_lkgc_status': {
    args: {
      userUuid: string;
    };
    answer: LkgcStatus;
    error: string;
  };
  'cmd_lkgc_wipe': {
    args: Record<string, never>;
    answer: null;
    error: string;
  };
  'cmd_login': {
    args: {
      apiBase: string;
      email: string;
      password: string;
      totpCode?: string | null;
    };
    answer: LoginAnswer;
    error: CmdError | string;
  };
  'cmd_n3_line_roles': {
    args: {
      configJson: string;
    };
    answer: Record<string, string>;
    error: string;
  };
  'cmd_n3_upload': {
    args: {
      apiBase: string;
      accessToken: string;
    };
    answer: N3Report;
    error: string;
  };
  'cmd_ping_api': {
    args: {
      apiBase: string;
    };
    answer: SiteProbe;
    error: string;
  };
  'cmd_ping_node': {
    args: {
      host: string;
      port: number;
    };
    answer: number;
    error: string;
  };
  'cmd_platform': {
    args: Record<string, never>;
    answer: string;
    error: string;
  };
  'cmd_probe_direct': {
    args: {
      url: string;
    };
    answer: number;
    error: string;
  };
  'cmd_probe_site': {
    args: {
      url: string;
    };
    answer: SiteProbe;
    error: string;
  };
  'cmd_proxy_guard': {
    args: Record<string, never>;
    answer: ProxyGuard;
    error: string;
  };
  'cmd_refresh': {
    args: {
      apiBase: string;
      refreshToken: string;
    };
    answer: RefreshAnswer;
    error: CmdError | string;
  };
  'cmd_refresh_client_config': {
    args: {
      apiBase: string;
      accessToken?: string | null;
    };
    answer: Json;
    error: string;
  };
  'cmd_register': {
    args: {
      apiBase: string;
      email: string;
      password: string;
    };
    answer: RegisterAnswer;
    error: string;
  };
  'cmd_relaunch_as_admin': {
    args: Record<string, never>;
    answer: null;
    error: string;
  };
  'cmd_request_password_reset': {
    args: {
      apiBase: string;
      email: string;
    };
    answer: null;
    error: string;
  };
  'cmd_resend_verification': {
    args: {
      apiBase: string;
      email: string;
    };
    answer: null;
    error: CmdError | string;
  };
  'cmd_secret_delete': {
    args: {
      name: string;
    };
    answer: null;
    error: string;
  };
  'cmd_secret_get': {
    args: {
      name: string;
    };
    answer: string | null;
    error: string;
  };
  'cmd_secret_set': {
    args: {
      name: string;
      value: string;
    };
    answer: null;
    error: string;
  };
  'cmd_setup_2fa': {
    args: {
      apiBase: string;
      accessToken: string;
    };
    answer: Json;
    error: string;
  };
  'cmd_show_main_window': {
    args: Record<string, never>;
    answer: null;
    error: string;
  };
  'cmd_sso_code': {
    args: {
      apiBase: string;
      accessToken: string;
    };
    answer: Json;
    error: string;
  };
  'cmd_support_message': {
    args: {
      apiBase: string;
      accessToken: string;
      text: string;
      diagnose?: Json;
    };
    answer: Json;
    error: CmdError | string;
  };
  'cmd_telemetry_flush': {
    args: {
      apiBase: string;
      accessToken: string;
    };
    answer: number;
    error: string;
  };
  'cmd_test_proxy': {
    args: Record<string, never>;
    answer: ProbeResult;
    error: string;
  };
  'cmd_tray_shown': {
    args: Record<string, never>;
    answer: boolean;
    error: string;
  };
  'cmd_tun_helper_ready': {
    args: Record<string, never>;
    answer: boolean;
    error: string;
  };
  'cmd_update_tray': {
    args: {
      state: TrayState;
    };
    answer: null;
    error: string;
  };
  'cmd_update_via': {
    args: {
      bases: string[];
    };
    answer: string | null;
    error: string;
  };
  'cmd_verify_code': {
    args: {
      apiBase: string;
      email: string;
      code: string;
    };
    answer: LoginAnswer;
    error: CmdError | string;
  };
};

export type Plugins = {
  'plugin:process|restart': {
    args: Record<string, never>;
    answer: null;
    error: string;
  };
  'plugin:shell|open': {
    args: {
      path: string;
    };
    answer: null;
    error: string;
  };
  'plugin:updater|check': {
    args: {
      timeout?: number;
      headers?: [string, string][];
    };
    answer: UpdateCheck | null;
    error: string;
  };
  'plugin:updater|download_and_install': {
    args: {
      rid: number;
    };
    answer: null;
    error: string;
  };
};
