// Chinese source texts that the code passes to translate(). They are the
// lookup keys of the English table and of the server's overrides, so each is
// written once here and imported wherever it is used: two spellings of the
// same text ("处理中…" and "处理中...") must never be confused with each other.
export const T = {
  // command layer
  notSignedIn: '未登录',
  userInfoMissing: '用户信息缺失',

  // tray
  trayShow: '显示 ZorvVpn',
  connectNow: '立即连接',
  disconnect: '断开连接',
  processingEllipsis: '处理中…',
  trayLine: '当前线路',
  trayMoreNodes: '更多线路请在主窗口选择…',
  trayRefreshNodes: '刷新线路列表',
  trayMode: '代理模式',
  modeRule: '智能分流',
  modeGlobal: '全局模式',
  connectionMethod: '连接方式',
  methodSysproxy: '系统代理',
  methodTun: '增强模式（虚拟网卡 TUN）',
  methodLocked: '已连接 — 请先断开才能切换',
  closeBehavior: '点关闭按钮时',
  closeAsk: '每次询问',
  closeMinimize: '最小化到托盘',
  closeExit: '直接退出',
  quit: '退出',
  connected: '已连接',
  notConnected: '未连接',
  autoFastest: '自动选最快',

  // scenes of the line list
  sceneAuto: '智能优选',
  sceneGame: '影音游戏',
  sceneStable: '稳定优先',

  // close dialog
  closeTitle: '关闭 ZorvVpn?',
  closeIntro: '你可以放后台运行(VPN 保持连接,缩到右下角托盘随时呼回),也可以彻底退出。',
  closeMinimizeChoice: '📥 放后台运行(推荐)',
  closeMinimizeHint: '隐藏到右下角托盘,VPN 保持连接。左键点托盘图标 / 右键菜单可随时呼回或退出。',
  closeExitChoice: '❌ 退出程序',
  closeExitHint: '完全关闭,VPN 也断开。下次启动要重新连接。',
  closeRemember: '记住选择,下次直接执行不再询问',
  // close dialog where no tray shows the icon (stock GNOME): a hidden window
  // could not be brought back, so it offers minimising instead
  closeNoTrayIntro:
    '这个桌面没有显示托盘图标，窗口隐藏后就找不回来了。可以最小化到任务栏（VPN 保持连接），也可以彻底退出。',
  closeNoTrayMinimizeChoice: '📥 最小化窗口',
  closeNoTrayMinimizeHint: '窗口缩到任务栏，VPN 保持连接。从任务栏或窗口切换（Alt+Tab）随时呼回。',

  // update notice
  updNag: '当前版本 v{0} 过旧，请更新到 v{1} 或以上',
  updNagHint: '旧版本可能无法正常连接，建议立即更新。',
  updNow: '立即更新',
  updManual: '手动下载',
  updLater: '稍后',
  updAvailable: '新版本 v{0} 可用',
  updCurrent: '(当前 v{0})',
  updCheckFailed: '连不上更新服务器',
  updCheckFailedHint: '可能是线路被干扰。可以用备用线路检查并安装最新版。',
  updViaMirror: '用备用线路更新',
  updDownloading: '正在下载更新…',
  updInstalling: '正在安装，应用会自动重启…',
  updInstalled: '新版本 v{0} 已装好，重启后生效',
  updUpToDate: '已经是最新版本',
  updRestart: '立即重启',
  updFailedWith: '更新失败：{0}',
  updManualHint: '你可以去 {0} 手动下载最新版本。',
  updGotIt: '知道了',
  updNotOnMirrors: '更新镜像上暂时还没有 v{0}',
  updFailed: '更新失败',

  // lines and controller
  markerTraffic: '流量',
  markerFull: '满载',
  markerNotBought: '未购',
  markerPlan: '套餐',
  markerUnlimited: '无限',
  selectFailedHttp: '切换节点失败: HTTP {0}',
  modeFailedHttp: '切换模式失败: HTTP {0}',
  delayFailedHttp: '读取延迟失败: HTTP {0}',

  // latency labels of the line list
  latencyFast: '⚡ 极速',
  latencySmooth: '流畅',
  latencyOk: '一般',
  latencySlow: '较慢',
  latencyBackup: '备用',

  // placeholder screens until the screens are built
  signIn: '登录',
  signUp: '注册',
  resetPassword: '找回密码',
  loading: '加载中...',
  back: '返回',
  accountSettings: '账户设置',
} as const;

export type TextKey = (typeof T)[keyof typeof T];
