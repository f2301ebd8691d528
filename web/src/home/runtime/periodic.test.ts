// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { resetCommandState } from '../../api/commands';
import { loadTranslationState } from '../../i18n';
import { initialFields, useSession } from '../../session/store';
import { installBridge, type Handler } from '../../test/fakeBridge';
import { getHome, resetHome, setHome } from '../state';
import { refreshProfile } from './periodic';

const PROFILE = { id: 1, uuid: 'u-1', status: 'active', email_verified: true, plan_name: '月卡' };
const fail =
  (e: unknown): Handler =>
  () => {
    throw e;
  };

beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  resetCommandState();
  useSession.setState({ ...initialFields(), accessToken: 'at-1', user: { id: 1, uuid: 'u-1' } });
  resetHome();
});

describe('refreshProfile', () => {
  // [case, refresh token, handlers, signed in after, stale, profile fetches]
  const CASES: [string, string | null, Record<string, Handler>, boolean, boolean, number][] = [
    ['success stores the profile and flushes telemetry', null, { cmd_fetch_user: () => PROFILE }, true, false, 1],
    [
      'control plane unreachable: stale, no renewal',
      'rt-1',
      { cmd_fetch_user: fail('无法连接登录服务器, 请检查网络') },
      true,
      true,
      1,
    ],
    [
      'server error, no refresh token: stale, session kept',
      null,
      { cmd_fetch_user: fail({ message: '服务器内部错误', status: 500, code: null }) },
      true,
      true,
      1,
    ],
    [
      'refused token, no refresh token: session ends',
      null,
      { cmd_fetch_user: fail({ message: '登录已过期', status: 401, code: 'token_expired' }) },
      false,
      false,
      1,
    ],
    [
      'renewal by network failure: stale',
      'rt-1',
      {
        cmd_fetch_user: fail({ message: 'x', status: 401, code: 'token_expired' }),
        cmd_refresh: fail('无法连接登录服务器'),
      },
      true,
      true,
      1,
    ],
    [
      'renewed: fetched once more',
      'rt-1',
      {
        cmd_fetch_user: (_a, n) =>
          n === 1 ? fail({ message: 'x', status: 401, code: 'token_expired' })(_a, n) : PROFILE,
        cmd_refresh: () => ({ access_token: 'at-2', refresh_token: 'rt-2' }),
      },
      true,
      false,
      2,
    ],
  ];
  it.each(CASES)('%s', async (_name, refreshToken, handlers, signedIn, stale, fetches) => {
    useSession.setState({ refreshToken });
    const b = installBridge({
      cmd_telemetry_flush: () => 0,
      cmd_secret_set: () => null,
      cmd_disconnect: () => null,
      ...handlers,
    });
    setHome({ errorMessage: '请先到邮箱完成验证再连接（点上方「重发验证邮件」重新接收）' });
    await refreshProfile(false);
    expect(useSession.getState().accessToken !== null).toBe(signedIn);
    expect(getHome().staleProfile).toBe(stale);
    expect(getHome().refreshing).toBe(false);
    expect(b.named('cmd_fetch_user')).toHaveLength(fetches);
    const ok = !stale && signedIn;
    expect(b.named('cmd_telemetry_flush')).toHaveLength(ok ? 1 : 0);
    if (ok) {
      expect(useSession.getState().user).toEqual(PROFILE);
      expect(getHome().errorMessage).toBeNull();
    }
  });

  it('a profile that arrives after sign-out is not stored', async () => {
    let answer!: (v: unknown) => void;
    installBridge({
      cmd_fetch_user: () => new Promise((r) => (answer = r)),
      cmd_telemetry_flush: () => 0,
      cmd_secret_set: () => null,
    });
    const run = refreshProfile(true);
    await Promise.resolve();
    useSession.getState().clear();
    answer(PROFILE);
    await run;
    expect(useSession.getState().user).toBeNull();
  });
});
