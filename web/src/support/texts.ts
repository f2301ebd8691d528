// Chinese source texts of the network check, the support dialog and the
// privacy report, one table for each. Like the shared table in
// i18n/texts.ts, each is the lookup key of the English table and of the
// server's overrides, written once here ("关闭" is in each table: every
// dialog has a close mark).
export const CHECK_TEXT = {
  // the six steps of the network check
  stepNetwork: '本机网络',
  stepAccount: '账号与套餐',
  stepVpn: 'VPN 连接',
  stepBrowser: '浏览器走 VPN',
  stepExit: '线路出口',
  stepSites: '网站访问',

  // step details
  connectFailed: '连接失败',
  planExpires: '{0} · 到期 {1}',
  unknownPlan: '未知套餐',
  notConnected: '未连接',
  connected: '已连接',
  guardTun: '增强模式',
  guardRepaired: '系统代理被改过 {0} 次，已改回',
  guardOk: '系统代理正常',
  guardNotSet: '系统代理没设上',
  guardChanged: '系统代理被其他软件改了',
  guardProxyMode: '系统代理模式',
  noExitInfo: '拿不到出口信息',
  reachableOf: '{0}/{1} 可访问',
  noneReachable: '全部不可访问',
  notReachableList: '{0} 不可访问',
  // a per-site line; it has no English row and reads the same in both languages
  siteLine: '{0}: {1}',
  reachable: '可访问',
  notReachable: '不可访问',

  // verdicts
  verdictNetwork: '设备联不上网络。请检查网线 / Wi-Fi 后重试。',
  verdictNotConnected: 'VPN 尚未连接。关掉这个窗口，点主页的电源按钮即可连接。',
  verdictProxyBypass:
    'VPN 本身是通的，但浏览器没有走 VPN：{0}（常见于 360 安全卫士等软件）。建议重新连接，把系统代理重新设好。',
  verdictOk:
    '一切正常。如果某个网站仍打不开，多半是那个网站自己的问题，可以在「选择节点」换一条线路再试，或者打开「全局模式」。',
  verdictLine: '线路当前不通。请在「选择节点」换一条线路，或稍后重试。',
  verdictPartial: '大部分网站正常，只有 {0} 访问异常 —— 通常是这些站点当前不稳定。换一条线路再试即可。',
  gotIt: '知道了',

  // network check screen
  checkTitle: '网络体检',
  close: '关闭',
  checkComplete: '检查完成',
  issuesFound: '发现问题',
  reconnect: '重新连接',
  reconnecting: '正在重新连接…',
  reconnectFailed: '重新连接没成功，关掉这个窗口可以在主页看到原因。',
  stillNotFixed: '还没解决？联系客服 / 反馈问题 →',
  checkAgain: '重新检查',
  checking: '检查中…',
  showDetails: '查看详情',
  hideDetails: '收起详情',
  copyForSupport: '复制给客服',
  copied: '已复制 ✓',
  copyHeader: '【ZorvVpn 网络体检】',
  copyVerdict: '结论: {0}',
  copySites: '站点逐项:',
  copyLogs: '最近日志:',
} as const;

export const SUPPORT_TEXT = {
  close: '关闭',
  supportTitle: '联系客服 / 反馈问题',
  supportPlaceholder: '说说遇到了什么问题，比如：连上了但 ChatGPT 打不开',
  supportAttached: '会附上刚才的网络体检结果',
  send: '发送',
  sending: '发送中…',
  replyReceived: '已收到，我们会尽快处理。',
  replyEscalated: '已转给人工客服，会通过邮件回复你',
  sendThrottled: '发送太频繁，请稍后再试',
  sendFailedNetwork: '发送失败：连不上服务器。可以直接联系人工客服：',
  sendFailed: '发送失败，请稍后再试。也可以直接联系人工客服：',
  telegramSupport: 'Telegram 客服 {0}',
  emailLine: '邮箱：{0}',
  joinGroupTitle: '加入 Telegram 用户群',
  joinGroupLine: '线路公告、故障和补偿通知、官网打不开时的新地址，都会先发在群里。',
  join: '进群',
  joinReward: '进群领时长',
} as const;

export const PRIVACY_TEXT = {
  close: '关闭',
  privacyTitle: '隐私报告',
  encryptedForYou: '已为你加密传输',
  daysUnit: '天',
  protectedCaption: '已守护',
  turningOn: '正在为你启用',
  itemEncrypted: '流量全程加密',
  itemEncryptedLine: '所有数据经加密隧道传输，运营商与公共 Wi-Fi 无法窥探内容',
  itemIpHidden: '真实 IP 已隐藏',
  itemIpHiddenLine: '网站看到的是节点出口地址，不是你的真实位置',
  itemBlocking: '广告与追踪拦截',
  itemBlockingLine: '已知广告、恶意与追踪域名在连接层直接拦下，不进入你的电脑',
  itemNoLogs: '零日志',
  itemNoLogsLine: '不记录访问的网站、DNS 查询与目标地址；仅统计计费所需的总流量',
  itemDirect: '国内直连不绕行',
  itemDirectLine: '国内网站自动直连，不浪费流量也不拖慢速度',
  servingSince: '自 {0} 起为你服务',
} as const;
