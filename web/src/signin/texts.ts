// Texts of the signed-out screens and their small shared pieces, as the keys
// that translate() looks up. Several are whole sentences written over two
// source lines: the line break and the indentation belong to the key, and the
// page shows them as one blank.
export const S = {
  // password field
  showPassword: '显示密码',
  hidePassword: '隐藏密码',

  // login form
  loginSubtitle: '全球高速专线 · 登录开始连接',
  email: '邮箱',
  password: '密码',
  totpCaption: '2FA 验证码（如已开启）',
  rememberEmail: '记住邮箱（下次自动填）',
  signIn: '登录',
  signingIn: '登录中...',
  toRegister: '没有账号？注册',
  toForgot: '忘记密码？',
  supportLine: '登录不上？联系客服：',
  vpnStillConnected: 'VPN 仍在连接中，重新登录不影响使用',
  disconnectButton: '断开',
  sessionExpired: '登录已过期，请重新登录',
  evictedWithLimit:
    '此设备已下线：账号在其他设备登录，超出套餐设备数上限（最多 {0} 台）。请重新登录，或到设备页管理已登录的设备。',
  evicted: '此设备已下线：账号在其他设备登录，超出套餐设备数上限。请重新登录，或到设备页管理已登录的设备。',

  // verification step of the login screen
  verifyHeading: '还差一步',
  verifyExplain: '还没验证。\n            我们刚又发了一封，把信里的 6 位验证码填到下面就能进。',
  codePlaceholder: '6 位验证码',
  verifyAndSignIn: '验证并登录',
  verifying: '验证中…',
  useOtherAccount: '← 换个账号登录',

  // registration
  registerTitle: '注册 Zorv',
  registerSubtitle: '创建账号 · 开始全球高速连接',
  registerPasswordCaption: '密码（至少 8 位）',
  signUp: '注册',
  submitting: '提交中...',
  haveAccount: '已有账号？',
  registered: '注册成功',
  codeSentTo: '验证码已发到',
  codeSentRest: '，\n            填到下面就能直接开始用（记得看垃圾箱）。',
  verifyAndStart: '验证并开始使用',
  verifyLater: '稍后再验证，先去登录',

  // password reset
  resetTitle: '找回密码',
  resetSubtitle: '输入注册邮箱，发送重置链接',
  sendReset: '发送重置邮件',
  sendingReset: '发送中...',
  remembered: '想起来了？',
  backToLogin: '返回登录',
  resetSent: '重置邮件已发送',
  resetSentIf: '若',
  resetSentRest:
    '是已注册邮箱，重置链接已发到你的邮箱（记得看垃圾箱）。\n            点邮件里的链接设置新密码，然后回来登录。',

  // resend block
  resendHint: '没收到？看看垃圾邮件 / 广告邮件文件夹。',
  resend: '重发验证邮件',
  resendIn: '重发验证邮件（{0} 秒后）',
  resending: '发送中…',
  resentLine1: '已重新发送，请查收（没收到看看垃圾邮件）',
  resentLine2: '上一封邮件里的验证码 10 分钟内仍然有效。',

  // fall-backs when a failure carries no text
  signInFailed: '登录失败，请稍后重试',
  codeFailed: '验证码不对或已过期',
  registerFailed: '注册失败，请稍后重试',
  resetFailed: '发送失败，请稍后重试',
  resendFailed: '重发失败，请稍后重试',
} as const;
