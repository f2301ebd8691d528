// Chinese source texts of the connect panel, its banners and the home
// screen's automatic repairs. Like the shared table in i18n/texts.ts, each is
// the lookup key of the English table and of the server's overrides.
export const C = {
  // stage texts of a failed smart connect
  stageRejected: '{0}\n请检查账号是否过期或被禁用，问题持续请联系客服',
  stageNoLkgc: '无法连接到服务器，且本机没有上次成功连接的配置。请检查网络后重试；反复出现请联系客服',
  stageLkgcUnusable: '无法连接到服务器；本机保存的上次配置不可用（{0}）。联网后会自动更新',
  // This platform has no enhanced mode, so the text does not send the user
  // to a switch that is not there.
  stageNoNode:
    '所有线路都连不上（已尝试上次可用节点、自动选线和备用线路）。请换个网络再试；左侧「网络体检」能看到卡在哪一步',

  // texts of a failed call
  errVerify: '请先到邮箱完成验证再连接（点上方「重发验证邮件」重新接收）',
  errUnreachable: '无法连接到 panel 服务器，请检查网络后重试。如反复出现请发邮件 {0}',
  errTimeout: '请求超时（>10s）。可能是当前网络出墙不畅。换个网络重试或联系客服',
  errCore: '{0}\n点击"查看日志"按钮把内容发给客服（{1}）以便排查',
  errEmpty: '操作失败 — 错误信息为空，请截图当前窗口发给客服',
  // the words the rules look for (translated before comparing)
  wordVerify: '请先验证邮箱',
  wordPort: '端口',
  wordTaken: '已被占用',
  wordConnect: 'connect',
  wordRefused: 'econnrefused',
  wordCannotConnect: '无法连接',
  wordTimeout: 'timeout',
  wordTimeoutZh: '超时',
  wordSubscription: '拉取订阅失败',
  word403: '403',
  wordExpired: '套餐已过期',
  wordSingbox: 'singbox',
  wordSingDashBox: 'sing-box',

  // notices of the connect operations
  noticeBackup: '直连线路都连不上，已改用备用线路（经 Cloudflare 中转，速度较慢），稍后会自动尝试切回直连',
  noticeRescued: '所选线路暂时不可用，已临时切换智能线路',
  noticeAutoSwitched: '线路异常，已换到自动选线并重新连上',
  noticeReconnected: '连接中断，已自动重连',
  noticeDirectBack: '直连线路已恢复，已从备用线路切回',
  noticeStillBackup: '直连线路仍不通，继续使用备用线路（30 分钟后再试）',
  noticeBothDown: '直连和备用线路都不通，请检查本机网络或换个网络再试',

  // notices of the watchdogs
  noticeWake: '网络已恢复，正在重新连接…',
  noticeManual: '自动重连没成功，请手动点一下连接按钮',
  noticeDropped: '连接中断，正在自动重连…',
  noticeSwitching: '重连失败，正在换线…',
  noticeRefreshing: '线路不通，正在刷新线路并重连…',
  // Without an enhanced mode here, reconnecting (which sets the system proxy
  // again) is the advice.
  noticeGuard: '系统代理被其他软件改了（常见于 360 安全卫士），浏览器可能没走 VPN。建议重新连接。',
  noticeProxyNotSet: '系统代理没设上，浏览器可能没走 VPN：',

  // the panel
  processingDots: '处理中...',
  connectedFor: ' · 已连 ',
  testRunning: '🔄 正在测速……',
  testOk: '✅ 网络已联通（延迟 {0} ms）',
  testFailAlive: '这条线路连通测试没通过',
  testFailHint: '网页能正常打开就不用管;打不开就在下方节点列表换一条线路(推荐「稳定优先」最稳),或点重测。',
  testFailDead: '代理已掉线,请重新连接',
  retest: '重测',
  viewLogs: '查看日志',
  unknownError: '未知错误',
  localProxy: '本地代理',
  portTaken: '（2080 被占,自动换了空闲端口）',
  howTo: '怎么用?',
  copyTerminal: '复制终端代理命令',
  copied: '已复制',
  terminalHint: 'Claude Code / Codex 等终端工具不读系统代理，粘贴到终端即可。',
  hintTitle: '网页打不开?',
  hintRestart: '完全重启浏览器',
  hintAfter: '再试。',
  why: '为什么',
  close: '关闭',
  offline: '正在使用上次可用配置（服务器暂时无法访问）。联网恢复后会自动更新。',
} as const;
