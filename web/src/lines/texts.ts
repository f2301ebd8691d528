// Chinese source texts of the line list. Like the shared table in
// i18n/texts.ts, each is the lookup key of the English table and of the
// server's overrides, written once here. The scene titles, "自动选最快" and
// the latency grades live in the shared table: the tray uses them too.
export const LINE_TEXT = {
  heading: '选择节点',
  testLatency: '🔄 测延迟',
  testing: '测速中…',
  refresh: '刷新',
  refreshing: '刷新中...',
  offline: '离线 · 上次可用配置',
  rescued: '所选线路暂时不可用，正临时使用自动选线；重新点选任一线路即可恢复手动',
  empty: '暂无可用节点。请联系运营在 panel 添加节点。',
  sceneAutoHint: '自动挑最快的线路',
  sceneGameHint: '高带宽 · 低延迟',
  sceneStableHint: '长时间连接不掉',
  showManual: '手动选择节点 ▼',
  hideManual: '收起节点列表 ▲',
  switching: '切换中…',
  subscribe: '开通会员 →',

  noticeOverflow: '🚀 已切换到无限流量节点',
  noticeTraffic: '⛔ 流量已用完',
  noticeFull: '⏳ 节点暂时满载',
  noticeNoPlan: '💳 还没买套餐',
  noticeBadPlan: '⚠️ 套餐配置异常',

  aiTitle: 'AI 分流',
  aiOn: '已启用',
  aiHint: 'ChatGPT · Claude 走专线',
  aiWhy: 'ChatGPT、Claude 这类服务对出口 IP 查得很严，被标记过的 IP 会被要求反复验证，甚至直接封号。',
  aiHow:
    '我们把这些域名的流量单独走 AI 专用出口，每 15 分钟实测一次 ChatGPT 和 Claude 能否正常打开。不需要你手动切换 —— 打开就是这个走法，对所有套餐都生效。',
  gotIt: '知道了',

  tipTcp: '直连握手 {0} ms',
  tipTest: '测速响应 {0} ms',

  loadFailed: '拉节点列表失败',
  testFailed: '测延迟失败',
  switchTimeout: '切换超时 — 代理内核无响应（可能未启动）',
  switchFailed: '切换失败',
} as const;
