// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import * as api from '../api/commands';
import { applyLang, englishTable, loadTranslationState } from '../i18n';
import { initialFields, useSession } from '../session/store';
import { SETTINGS_TEXT as ST } from '../settings/texts';
import { flush, installBridge } from '../test/fakeBridge';
import { gaugeOffset } from '../ui/SpeedGauge';
import { completeRegistration, completeSignIn, leavePreviousAccount } from './account';
import { isHttpsUrl } from './browser';
import { codeDigits, failureText, stripErrorPrefix } from './failure';
import { S } from './texts';

beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  api.resetCommandState();
  useSession.setState({ ...initialFields(), apiBase: 'https://api.test' });
});

describe('texts', () => {
  it('every sign-in and settings text has an English row', () => {
    const missing = [...Object.values(S), ...Object.values(ST)].filter((k) => !englishTable.has(k));
    expect(missing).toEqual([]);
  });

  it.each([
    [S.signInFailed, 'Sign-in failed. Please try again.'],
    [S.codeFailed, 'That code is wrong or has expired'],
    [S.registerFailed, 'Could not create the account. Please try again shortly.'],
    [S.resetFailed, 'Could not send. Please try again shortly.'],
    [S.resendFailed, 'Could not resend. Please try again shortly.'],
    [ST.failed, 'That did not work. Please try again shortly.'],
    [ST.title, 'Settings'],
    // the product word stays whole in English
    [S.registerTitle, 'Create your ZorvVpn account'],
  ])('%s reads %s in English', (key, en) => {
    expect(englishTable.get(key)).toBe(en);
  });
});

describe('failure text', () => {
  it.each([
    ['Error: 邮箱或密码错误', '邮箱或密码错误'],
    ['error:\t  x ', 'x'],
    ['ERROR:x', 'x'],
    ['  plain  ', 'plain'],
    ['Errors: kept', 'Errors: kept'],
    ['not Error: at start', 'not Error: at start'],
    ['Error:   ', ''],
  ])('%j without its prefix is %j', (raw, out) => {
    expect(stripErrorPrefix(raw)).toBe(out);
  });

  it.each([
    ['zh', 'Error: ', S.signInFailed, '登录失败，请稍后重试'],
    ['en', '', S.signInFailed, 'Sign-in failed. Please try again.'],
    ['en', null, S.resendFailed, 'Could not resend. Please try again shortly.'],
    [
      'en',
      { code: 'x', device_limit: null, message: 'Error: 该邮箱已注册 ', status: 409 },
      S.registerFailed,
      '该邮箱已注册',
    ],
    // a server text is shown as it came, markup included, and not translated
    ['en', '<b>登录失败，请稍后重试</b>', S.signInFailed, '<b>登录失败，请稍后重试</b>'],
  ])('in %s, %j gives %j', (lang, failure, fallback, expected) => {
    applyLang(lang as 'zh' | 'en');
    expect(failureText(failure, fallback)).toBe(expected);
  });

  // Typing hands the field one more character per change; a paste hands it
  // the whole text at once.
  const typed = (chars: string) => [...chars].reduce((field, c) => codeDigits(field + c), '');
  it.each([
    ['12a34b56', '123456'],
    ['1234567', '123456'],
    ['abc', ''],
    ['０１２', ''],
  ])('typing %j leaves %j', (raw, out) => {
    expect(typed(raw)).toBe(out);
  });

  it.each([
    ['123 456', '12345'],
    ['12a34b56', '1234'],
    ['654321', '654321'],
  ])('pasting %j leaves %j', (raw, out) => {
    expect(codeDigits(raw)).toBe(out);
  });
});

describe('links and gauge', () => {
  it.each([
    ['https://t.me/zorv', true],
    ['HTTPS://t.me/zorv', true],
    ['http://t.me/zorv', false],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['tg://resolve?domain=x', false],
    ['t.me/zorv', false],
    [null, false],
  ])('%s opens in the browser: %s', (url, ok) => {
    expect(isHttpsUrl(url)).toBe(ok);
  });

  it.each([
    [0, 100, '235.6'],
    [50, 100, '117.8'],
    [100, 100, '0.0'],
    [250, 100, '0.0'],
    [-5, 100, '235.6'],
    [3, 10, '164.9'],
    [0, 0, '235.6'],
    [Number.NaN, 100, '235.6'],
  ])('value %s of %s leaves a dash offset of %s', (value, max, offset) => {
    expect(gaugeOffset(value, max)).toBe(offset);
  });
});

const answer = (userId: number, n = 2): api.LoginResp => ({
  access_token: `at-${n}`,
  refresh_token: `rt-${n}`,
  expires_in: 3600,
  user_id: userId,
  email: 'b@x.test',
  bootstrap_endpoints: [],
  client_config: null,
  subscription_url: null,
});

// The page ended A's session (expiry: the tunnel stays up) before someone signs in.
function expiredSessionOf(userId: number | null) {
  useSession.setState({
    accessToken: 'at-1',
    refreshToken: 'rt-1',
    user: userId === null ? null : { id: userId, uuid: 'u-a' },
    connectedAt: 1000,
    rescueTag: 'auto',
  });
  api.setLastDiagnosis({ of: 'A' });
  api.endSession();
}

describe('a sign-in after another session', () => {
  it.each([
    // previous account, signing in as, tunnel up, disconnected?
    ['same account, tunnel up', 42, 42, true, false],
    ['another account, tunnel up', 42, 7, true, true],
    ['another account, no tunnel', 42, 7, false, false],
    ['unknown previous account, tunnel up', null, 7, true, true],
  ] as const)('%s', async (_name, previous, next, up, disconnected) => {
    const bridge = installBridge({
      cmd_is_connected: () => up,
      cmd_disconnect: () => null,
      cmd_secret_set: () => null,
      cmd_fetch_user: () => ({ id: next, uuid: 'u-b' }),
    });
    expiredSessionOf(previous);
    bridge.calls.length = 0;
    await completeSignIn(answer(next), { email: ' b@x.test ', remember: true });
    const order = bridge.calls.map((c) => c.cmd);
    expect(order.includes('cmd_disconnect')).toBe(disconnected);
    // the tunnel is down before the new session is stored
    if (disconnected) expect(order.indexOf('cmd_disconnect')).toBeLessThan(order.indexOf('cmd_secret_set'));
    const s = useSession.getState();
    expect(s.accessToken).toBe('at-2');
    expect(s.user).toEqual({ id: next, uuid: 'u-b' });
    expect(s.savedEmail).toBe('b@x.test');
    const same = previous === next;
    expect(s.connectedAt).toBe(same ? 1000 : null);
    expect(s.rescueTag).toBe(same ? 'auto' : null);
    expect(api.lastDiagnosis).toEqual(same ? { of: 'A' } : undefined);
    expect(s.userInitiatedDisconnect).toBe(disconnected);
  });

  it('the remembered account counts once only', async () => {
    const bridge = installBridge({
      cmd_is_connected: () => true,
      cmd_disconnect: () => null,
      cmd_secret_set: () => null,
      cmd_fetch_user: () => ({ id: 42 }),
    });
    expiredSessionOf(42);
    await leavePreviousAccount(42);
    expect(bridge.named('cmd_disconnect')).toHaveLength(0);
    // the slot is empty now: ownership of the tunnel is unknown
    await leavePreviousAccount(42);
    expect(bridge.named('cmd_disconnect')).toHaveLength(1);
  });

  it('a failed connection check or disconnect does not stop the sign-in', async () => {
    installBridge({
      cmd_is_connected: () => {
        throw 'no engine';
      },
      cmd_secret_set: () => null,
      cmd_fetch_user: () => {
        throw { code: null, device_limit: null, message: 'x', status: 500 };
      },
    });
    expiredSessionOf(42);
    await completeSignIn(answer(7), { email: 'b@x.test', remember: false });
    const s = useSession.getState();
    expect(s.accessToken).toBe('at-2');
    expect(s.user).toBeNull();
    expect(s.savedEmail).toBe('');
  });

  it('a profile read for a session that has since changed is dropped', async () => {
    let release: (v: unknown) => void = () => {};
    installBridge({
      cmd_is_connected: () => false,
      cmd_secret_set: () => null,
      cmd_fetch_user: () => new Promise((r) => (release = r)),
    });
    const done = completeSignIn(answer(7), { email: 'b@x.test', remember: true });
    await flush();
    await flush();
    useSession.getState().setSession('at-3', 'rt-3', null);
    release({ id: 7 });
    await done;
    expect(useSession.getState().user).toBeNull();
  });

  it('a registration never rides the tunnel of the account before it', async () => {
    const bridge = installBridge({
      cmd_is_connected: () => true,
      cmd_disconnect: () => null,
      cmd_secret_set: () => null,
    });
    expiredSessionOf(42);
    await completeRegistration(answer(43));
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      'cmd_secret_set',
      'cmd_is_connected',
      'cmd_disconnect',
      'cmd_secret_set',
    ]);
    expect(useSession.getState()).toMatchObject({
      accessToken: 'at-2',
      refreshToken: 'rt-2',
      user: null,
      connectedAt: null,
    });
  });
});
