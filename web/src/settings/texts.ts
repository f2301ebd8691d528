// Texts of the settings screen, as the keys that translate() looks up.
// "邮箱" and "提交中..." are shared with the sign-in screens and come from
// their table.
export const SETTINGS_TEXT = {
  back: '返回',
  title: '账户设置',
  account: '账户',
  language: '语言',

  changePassword: '修改密码',
  currentPassword: '当前密码',
  newPassword: '新密码（至少 8 位）',
  confirmPassword: '确认新密码',
  newTooShort: '新密码至少 8 位',
  mismatch: '两次输入的新密码不一致',
  passwordChanged: '密码已修改成功',

  twoFactor: '两步验证 (2FA)',
  on: '已开启',
  off: '未开启',
  twoFactorExplain: '开启后每次登录除密码外还要输入身份验证 App（Google Authenticator 等）的 6 位动态码，账号更安全。',
  enable2fa: '开启 2FA',
  disable2fa: '关闭 2FA',
  pleaseWait: '请稍候...',
  scanLine: '用 Google / Microsoft Authenticator 扫码，',
  manualLine: '或手动输入密钥：',
  keepKeyWarning:
    '⚠️ 务必保存好密钥或二维码截图。换手机后丢失 Authenticator 又没密钥将无法登录，需邮件联系客服人工解除（流程慢）。',
  totpPlaceholder: '6 位动态码',
  cancel: '取消',
  confirmEnable: '确认开启',
  confirmDisable: '确认关闭',
  verifying: '验证中...',
  disablePrompt: '输入 Authenticator 当前的 6 位动态码以确认关闭：',

  devices: '设备管理',
  devicesExplain: '本账号最近活跃的设备。可踢掉不认识的设备（被踢设备下次连接不再分配流量）。',
  loading: '加载中...',
  noDevices: '暂无活跃设备记录',
  unknownDevice: '未知设备',
  online: '● 在线',
  kick: '踢除',
  justNow: '刚刚',
  minutesAgo: '{0} 分钟前',
  hoursAgo: '{0} 小时前',
  daysAgo: '{0} 天前',

  localData: '本机数据',
  localDataHint: '退出登录不会删除它；换电脑/转手前用这个按钮。',
  lastGood: '上次可用配置',
  lastGoodLine: '{0} 条线路 · 更新于 {1} · 上次连接成功 {2}',
  noLastGood: '本机还没有可离线使用的配置（成功连接一次后自动保存）',
  keyStorage: '密钥保管：{0}',
  // what the native key backends mean to a person ("file-0600", "none")
  keyBackendFile: '本机文件（只有你的系统账户能读）',
  keyBackendNone: '未保存（找不到用户目录）',
  wipe: '删除本机账号数据',
  wiping: '删除中…',
  wipeConfirm: '确定删除本机保存的账号数据？删除后服务器不可达时将无法离线连接。',
  wiped: '已删除',

  failed: '操作失败，请稍后重试',
} as const;
