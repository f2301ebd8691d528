// Chinese source texts of the home screen's frame: the lookup keys of the
// English table and of the server's overrides, each written once here.
export const H = {
  // sidebar
  groupPanel: '面板',
  navHome: '主面板',
  groupPlans: '套餐 · 充值',
  navBuy: '购买套餐',
  navDedicated: '专属线路',
  badgeDedicated: '独享 IP',
  navRedeem: '兑换卡密',
  navInvite: '邀请好友',
  badgeInvite: '送天数',
  navAgent: '代理推广',
  badgeAgent: '赚钱',
  groupAccount: '账户',
  groupTools: '工具',
  navCheck: '网络体检',
  navPrivacy: '隐私报告',
  groupResources: '资源',
  navSiteNav: '网站导航',
  navSupport: '反馈问题',
  navChat: '客服',
  chatTip: 'Telegram 客服 {0}',
  navCommunity: '用户群',
  communityTip: '加入 Telegram 用户群：线路公告、故障通知第一时间发在群里',
  signOut: '退出登录',

  // header and account status
  welcome: '欢迎回来',
  statusSuspended: '账号已禁用',
  statusUnverified: '待验证邮箱',
  statusFup: '高速流量已用完·基础线路',
  statusWarning: '高速流量快用完',
  statusActive: '账户正常',

  // banners
  buyOpened: '已在浏览器打开购买页（微信/支付宝的收银台不允许嵌在软件里）。付完款切回这里，套餐会自动刷新。',
  staleProfile: '账号状态暂时无法刷新（服务器不可达），显示的是上次的数据',
  verifyTitle: '请验证邮箱',
  verifySentTo: '我们已发邮件到',
  verifyWhy: '。免费账号验证后才能连上真实节点(未验证只会连到提示节点)。',
  verifiedRefresh: '✓ 我已验证，刷新状态',
  refreshing: '刷新中...',
  resendIdle: '重发验证邮件',
  resendSending: '发送中...',
  resendSent: '✅ 已发送，请查收（含垃圾邮件）',
  resendError: '❌ 发送失败，稍后重试',

  // account panels
  liveSpeed: '实时速度',
  rowDown: '↓ 下载',
  rowPeak: '⚡ 峰值',
  rowUsed: '已用',
  rowConnected: '已连接',
  planTitle: '订阅 · 剩余时长',
  daysLeft: '剩 {0} 天',
  expires: '到期',
  usedOf: ' · 已用 {0} / {1}',
  unlimited: ' · 无限流量',

  // sections
  methodTitle: '连接方式',
  methodSysproxy: '本平台通过系统代理接管流量，无需额外设置。',
  globalTitle: '某个网站打不开?',
  globalToggle: '打开全局模式',
  globalOn: '● 已开启',
  globalExplain:
    '平时我们让国内网站直连、只有国外网站走 VPN，这样最快也最省流量。\n                  偶尔会把某个国外网站误判成国内的、于是没走 VPN，也就打不开了 —— 打开这个，\n                  国内网站也一起走 VPN，就能打开。代价是慢一些、更费流量，解决完可以关掉。',
  globalAnytime: '连接中随时可切，不用断开。',
  globalStillBroken: '开了还是打不开? 跑一次网络体检 →',
  faq: '常见问题',

  // log viewer
  coreName: '代理内核',
  logTitle: '运行日志（最近 {0} 行）',
  logFailed: '(读取日志失败: {0})',
  logEmpty: '(暂无日志 — 还没连接过)',
  logCopyText: '【ZorvVpn 诊断日志】\n{0}',
  copy: '复制',
  close: '关闭',

  // operator page frame and FAQ
  openInBrowser: '用浏览器打开',
  openInBrowserTip: '若页面空白, 改用系统浏览器打开',
  frameFailed: '页面没能打开（网络不通，或页面暂时不可用）。可以改用系统浏览器打开。',
  closeX: '关闭 ✕',
  moreQuestions: '更多问题 →',
  qBrowser: '连上了,但浏览器还是打不开外网?',
  aBrowser:
    'Chrome / Edge 只在启动时读一次系统代理。连接前就开着的话依然走直连 —— 完全关闭浏览器(所有窗口)后再重新打开就好。',
  qTerminal: 'Claude Code / Codex 等终端工具连不上?',
  aTerminal:
    '终端里的程序不读系统代理。连接后点「复制终端代理命令」,粘贴到终端里回车,之后在这个终端窗口里启动的工具都会走 VPN(新开的窗口要重新粘贴)。',
  qPort: '本地代理端口怎么用?',
  aPort:
    '连接后会显示「127.0.0.1:端口」。把这个地址手动填进软件的代理设置(类型选 SOCKS5 或 HTTP)就能让该软件走 VPN;终端工具点「复制终端代理命令」粘贴即可。',
  qTestFailed: '提示"这条线路连通测试没通过"?',
  aTestFailed:
    '先看网页能不能打开 —— 能打开就不用管(测试用的探测站偶尔慢)。打不开就在「选择节点」换一条线路,推荐「稳定优先」最稳,或点「重测」再试一次。',
  qLines: '几条线路有什么区别?',
  aLines:
    '拿不准就选「智能优选」,自动挑最快的线路。「影音游戏」高带宽、低延迟,看视频 / 打游戏首选;「稳定优先」最稳,长时间挂着不断,线路被干扰时优先用它。手动列表里带「· 加速」「· 稳定」的线路分别属于这两组。',
} as const;
