// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { applyLang, loadTranslationState } from '../../i18n';
import { connectedSeconds, failureText, formatDuration, lineLabel, readAnswer, stageText } from './rules';

const MAIL = 'help@zorv.test';
const ACCOUNT = '\n请检查账号是否过期或被禁用，问题持续请联系客服';
const UNREACHABLE = `无法连接到 panel 服务器，请检查网络后重试。如反复出现请发邮件 ${MAIL}`;
const TIMEOUT = '请求超时（>10s）。可能是当前网络出墙不畅。换个网络重试或联系客服';
const EMPTY = '操作失败 — 错误信息为空，请截图当前窗口发给客服';

beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
});

describe('failureText', () => {
  // [failure, text]: the first rule that matches decides
  const CASES: [unknown, string][] = [
    ['请先验证邮箱后再连接', '请先到邮箱完成验证再连接（点上方「重发验证邮件」重新接收）'],
    ['Error: 端口 2080 已被占用', '端口 2080 已被占用'],
    ['端口 2080 无法连接', UNREACHABLE],
    ['connect ECONNREFUSED 127.0.0.1:443', UNREACHABLE],
    [{ code: null, message: '无法连接登录服务器, 请检查网络', status: null }, UNREACHABLE],
    ['ERROR:   Request TIMEOUT after 10s', TIMEOUT],
    ['请求超时', TIMEOUT],
    ['拉取订阅失败: HTTP 500', '拉取订阅失败: HTTP 500' + ACCOUNT],
    ['HTTP 403 forbidden', 'HTTP 403 forbidden' + ACCOUNT],
    ['套餐已过期', '套餐已过期' + ACCOUNT],
    ['kill sing-box 失败', `kill sing-box 失败\n点击"查看日志"按钮把内容发给客服（${MAIL}）以便排查`],
    ['SingBox exited early', `SingBox exited early\n点击"查看日志"按钮把内容发给客服（${MAIL}）以便排查`],
    ['', EMPTY],
    ['Error:  ', EMPTY],
    [null, EMPTY],
    [{}, EMPTY],
    [new Error(''), EMPTY],
    [new Error('磁盘已满'), '磁盘已满'],
    ['<b>html</b> stays text', '<b>html</b> stays text'],
  ];
  it.each(CASES)('%j', (e, text) => {
    expect(failureText(e, MAIL)).toBe(text);
  });

  it('reads the native side’s Chinese failures in English too', () => {
    applyLang('en');
    expect(failureText('请求超时', MAIL)).toMatch(/^Request timed out \(>10s\)/);
    expect(failureText('Timed out', MAIL)).toMatch(/^Request timed out \(>10s\)/);
    expect(failureText('无法连接登录服务器', MAIL)).toBe(
      `Cannot reach our servers. Check your internet connection and try again. If it keeps happening, email ${MAIL}`,
    );
    expect(failureText('请先验证邮箱', MAIL)).toBe(
      'Please verify your email before connecting (use "Resend verification email" above to get it again)',
    );
  });
});

describe('stageText', () => {
  const CASES: [string, string | null, string][] = [
    ['ControlPlaneRejected', '<i>本月套餐已用完</i>', '<i>本月套餐已用完</i>' + ACCOUNT],
    ['NoLkgc', null, '无法连接到服务器，且本机没有上次成功连接的配置。请检查网络后重试；反复出现请联系客服'],
    [
      'LkgcUnusable',
      'integrity mismatch',
      '无法连接到服务器；本机保存的上次配置不可用（integrity mismatch）。联网后会自动更新',
    ],
    [
      'NoNodeReachable',
      'no node passed egress check',
      '所有线路都连不上（已尝试上次可用节点、自动选线和备用线路）。请换个网络再试；左侧「网络体检」能看到卡在哪一步',
    ],
    ['CoreStart', 'bind 127.0.0.1:2080: address in use', 'bind 127.0.0.1:2080: address in use'],
    ['SomethingNew', 'odd', 'odd'],
    ['CoreStart', null, EMPTY],
  ];
  it.each(CASES)('%s %j', (stage, reason, text) => {
    expect(stageText(readAnswer({ connected: false, stage, reason }))).toBe(text);
  });

  it('never sends the user to an enhanced mode this platform does not have', () => {
    expect(stageText({ stage: 'NoNodeReachable', reason: '' })).not.toContain('增强模式');
    applyLang('en');
    expect(stageText({ stage: 'NoNodeReachable', reason: '' })).toBe(
      'No server could be reached (tried the last working server, automatic selection and the backup servers). Try another network; the Network check on the left shows where it gets stuck',
    );
  });

  it('reads a broken answer as a failure without a reason', () => {
    expect(readAnswer(null)).toEqual({
      connected: false,
      stage: '',
      reason: '',
      tag: null,
      source: null,
      rescuedToAuto: false,
      backup: false,
    });
    expect(readAnswer({ connected: 'yes', backup: 1, tag: 7 })).toMatchObject({
      connected: false,
      backup: false,
      tag: null,
    });
  });
});

describe('connected time and line label', () => {
  it.each([
    [0, '00:00:00'],
    [59, '00:00:59'],
    [61, '00:01:01'],
    [3600, '01:00:00'],
    [25 * 3600 + 61, '25:01:01'],
    [100 * 3600, '100:00:00'],
    [1.9, '00:00:01'],
    [-5, '00:00:00'],
    [Number.NaN, '00:00:00'],
  ])('formatDuration(%d) = %s', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });

  it('counts whole seconds from the connect to the clock, only while connected', () => {
    expect(connectedSeconds(true, 1_000, 62_999)).toBe(61);
    expect(connectedSeconds(true, 5_000, 1_000)).toBe(0);
    expect(connectedSeconds(false, 1_000, 62_999)).toBe(0);
    expect(connectedSeconds(true, null, 62_999)).toBe(0);
  });

  it('names the line without its first word', () => {
    expect(lineLabel('🇯🇵 东京 01')).toBe('东京 01');
    expect(lineLabel('Tokyo')).toBe('Tokyo');
    expect(lineLabel('auto')).toBe('自动选最快');
    applyLang('en');
    expect(lineLabel('auto')).toBe('Fastest (auto)');
  });
});
