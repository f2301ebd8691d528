// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge } from '../test/fakeBridge';

const KEY = 'zorvvpn.auth';

async function freshStore() {
  vi.resetModules();
  const store = await import('./store');
  const token = await import('./refreshToken');
  return { ...store, ...token };
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('stored record', () => {
  it('is written after every change with exactly the twelve fields in order', async () => {
    installBridge({ cmd_secret_set: () => null });
    const { useSession, DEFAULT_API_BASE } = await freshStore();
    useSession.getState().setSelectedTag('🇯🇵 Tokyo');
    expect(localStorage.getItem(KEY)).toBe(
      '{"state":{"apiBase":' +
        JSON.stringify(DEFAULT_API_BASE) +
        ',"accessToken":null,"user":null,"subscriptionUrl":null,"selectedTag":"🇯🇵 Tokyo","tunMode":false,' +
        '"tunModeUserSet":false,"tunGrandfathered":false,"savedEmail":"","closeAction":null,"connectedAt":null,' +
        '"globalMode":false},"version":0}',
    );
    useSession.getState().setSession('at', 'rt', { id: 7 });
    const doc = JSON.parse(localStorage.getItem(KEY)!);
    expect(doc.state.accessToken).toBe('at');
    expect('refreshToken' in doc.state).toBe(false);
  });

  it('writes even when nothing changed, and twice for expireSession', async () => {
    installBridge({ cmd_secret_set: () => null });
    const { useSession } = await freshStore();
    const spy = vi.spyOn(Storage.prototype, 'setItem');
    useSession.getState().setGlobalMode(false);
    expect(spy).toHaveBeenCalledTimes(1);
    spy.mockClear();
    useSession.getState().expireSession(3);
    expect(spy.mock.calls.filter((c) => c[0] === KEY)).toHaveLength(2);
  });

  const stored = (state: unknown, version = 0) => JSON.stringify({ state, version });
  it.each([
    ['nothing stored', null, { accessToken: null, tunGrandfathered: false, selectedTag: 'auto' }],
    [
      'a token and an old api base',
      stored({ accessToken: 'tok', apiBase: 'https://old.example' }),
      { accessToken: 'tok', apiBase: 'https://old.example', tunGrandfathered: true },
    ],
    ['an unknown member only', stored({ somethingElse: 1 }), { accessToken: null, tunGrandfathered: true }],
    ['an empty state', stored({}), { tunGrandfathered: false }],
    ['another version', stored({ accessToken: 'tok' }, 1), { accessToken: null, tunGrandfathered: false }],
    ['text that is not JSON', '{"state":', { accessToken: null, tunGrandfathered: false }],
    [
      'non-persisted fields',
      stored({ sessionExpired: true, rescueTag: 'x', refreshToken: 'r' }),
      { sessionExpired: false, rescueTag: null, refreshToken: null },
    ],
  ])('merges at start: %s', async (_name, item, expected) => {
    if (item !== null) localStorage.setItem(KEY, item);
    installBridge({ cmd_secret_set: () => null });
    const { useSession } = await freshStore();
    expect(useSession.getState()).toMatchObject(expected);
    // the merge itself writes nothing
    expect(localStorage.getItem(KEY)).toBe(item);
  });
});

describe('without usable local storage', () => {
  const refusing = {
    getItem: () => null,
    setItem: () => {
      throw new DOMException('quota', 'QuotaExceededError');
    },
    removeItem: () => {},
  };
  it.each([
    ['no storage at all', null],
    ['a storage that refuses writes', refusing],
  ])('%s: the actions work in memory and each change warns', async (_name, storage) => {
    const real = Object.getOwnPropertyDescriptor(window, 'localStorage')!;
    Object.defineProperty(window, 'localStorage', { value: storage, configurable: true });
    try {
      installBridge({ cmd_secret_set: () => null });
      const { useSession } = await freshStore();
      const s = useSession.getState();
      expect(() => {
        s.setSession('at', 'rt', { id: 1 });
        s.setGlobalMode(true);
        s.clear();
      }).not.toThrow();
      expect(useSession.getState()).toMatchObject({ accessToken: null, globalMode: true, selectedTag: 'auto' });
      expect(vi.mocked(console.warn)).toHaveBeenCalledTimes(3);
    } finally {
      Object.defineProperty(window, 'localStorage', real);
    }
  });
});

describe('actions', () => {
  it('clear keeps the preferences and resets the session', async () => {
    const b = installBridge({ cmd_secret_set: () => null });
    const { useSession } = await freshStore();
    const s = useSession.getState();
    s.setSession('at', 'rt', { id: 1 });
    s.setCloseAction('exit');
    s.setGlobalMode(true);
    s.setTunMode(true);
    s.setSavedEmail('a@b.c');
    s.setConnectedAt(123);
    s.setSelectedTag('x');
    s.setSubscriptionUrl('https://sub');
    const apiBase = useSession.getState().apiBase;
    useSession.getState().clear();
    expect(useSession.getState()).toMatchObject({
      accessToken: null,
      refreshToken: null,
      user: null,
      subscriptionUrl: null,
      selectedTag: 'auto',
      closeAction: 'exit',
      globalMode: true,
      tunMode: true,
      savedEmail: 'a@b.c',
      connectedAt: 123,
      apiBase,
    });
    expect(b.named('cmd_secret_set').map((c) => c.args)).toEqual([
      { name: 'refresh_token', value: 'rt' },
      { name: 'refresh_token', value: '' },
    ]);
  });

  it.each([
    [3, 3],
    [undefined, null],
  ])('expireSession(%s) leaves the limit %s', async (limit, expected) => {
    const b = installBridge({ cmd_secret_set: () => null });
    const { useSession } = await freshStore();
    useSession.getState().setSession('at', 'rt', null);
    useSession.getState().expireSession(limit);
    expect(useSession.getState()).toMatchObject({
      accessToken: null,
      refreshToken: null,
      sessionExpired: true,
      sessionEvictedLimit: expected,
    });
    expect(b.named('cmd_secret_set').at(-1)!.args).toEqual({ name: 'refresh_token', value: '' });
  });

  it('clearSavedCredentials keeps the page signed in without a refresh token', async () => {
    const b = installBridge({ cmd_secret_set: () => null });
    const { useSession } = await freshStore();
    useSession.getState().setSession('at', 'rt', null);
    useSession.getState().setSavedEmail('a@b.c');
    useSession.getState().clearSavedCredentials();
    expect(useSession.getState()).toMatchObject({ accessToken: 'at', refreshToken: null, savedEmail: '' });
    expect(b.named('cmd_secret_set').at(-1)!.args).toEqual({ name: 'refresh_token', value: '' });
  });

  it.each([
    ['linux', {}, false, false],
    ['windows', {}, true, true],
    ['windows', { tunGrandfathered: true }, false, false],
    ['windows', { tunModeUserSet: true }, false, false],
  ])('applyPlatformTunDefault on %s with %o', async (platform, preset, result, tun) => {
    installBridge({ cmd_secret_set: () => null });
    const { useSession } = await freshStore();
    useSession.setState(preset);
    expect(useSession.getState().applyPlatformTunDefault(platform)).toBe(result);
    expect(useSession.getState().tunMode).toBe(tun);
  });

  it('a failing secret write only warns', async () => {
    installBridge({
      cmd_secret_set: () => {
        throw 'write: disk full';
      },
    });
    const { useSession } = await freshStore();
    useSession.getState().setSession('at', 'rt', null);
    await flush();
    expect(console.warn).toHaveBeenCalledWith('[secrets] 存 refresh token 失败:', 'write: disk full');
    expect(useSession.getState().refreshToken).toBe('rt');
  });
});

describe('refreshTokenLoad', () => {
  const legacyRecord = JSON.stringify({
    state: { accessToken: 'at', refreshToken: 'legacy-rt', savedPassword: 'hunter2', selectedTag: 'x' },
    version: 0,
  });

  it('moves a legacy token into an empty secret store and strips the record', async () => {
    localStorage.setItem(KEY, legacyRecord);
    const b = installBridge({ cmd_secret_get: () => null, cmd_secret_set: () => null });
    const { useSession, startRefreshTokenLoad } = await freshStore();
    const done = startRefreshTokenLoad();
    // the clean-up is synchronous
    const state = JSON.parse(localStorage.getItem(KEY)!).state;
    expect(state).toEqual({ accessToken: 'at', selectedTag: 'x' });
    await done;
    expect(useSession.getState().refreshToken).toBe('legacy-rt');
    expect(b.named('cmd_secret_set').map((c) => c.args)).toEqual([{ name: 'refresh_token', value: 'legacy-rt' }]);
    useSession.getState().setGlobalMode(true);
    const after = JSON.parse(localStorage.getItem(KEY)!).state;
    expect('refreshToken' in after || 'savedPassword' in after).toBe(false);
  });

  it('prefers the secret store and drops the legacy token', async () => {
    localStorage.setItem(KEY, legacyRecord);
    const b = installBridge({ cmd_secret_get: () => 'secret-rt', cmd_secret_set: () => null });
    const { useSession, startRefreshTokenLoad } = await freshStore();
    await startRefreshTokenLoad();
    expect(useSession.getState().refreshToken).toBe('secret-rt');
    expect(b.named('cmd_secret_set')).toHaveLength(0);
  });

  it('tries the secret store three times, then falls back to the legacy token', async () => {
    localStorage.setItem(KEY, legacyRecord);
    const b = installBridge({
      cmd_secret_get: () => {
        throw 'locked';
      },
      cmd_secret_set: () => null,
    });
    const { useSession, startRefreshTokenLoad } = await freshStore();
    const t0 = Date.now();
    await startRefreshTokenLoad();
    expect(Date.now() - t0).toBeGreaterThanOrEqual(390);
    expect(b.named('cmd_secret_get')).toHaveLength(3);
    expect(vi.mocked(console.warn).mock.calls.filter((c) => c[0] === '[secrets] 读 refresh token 失败:')).toHaveLength(
      3,
    );
    expect(useSession.getState().refreshToken).toBe('legacy-rt');
  });

  it.each([
    [
      'a sign-in',
      (s: { setSession: (a: string, r: string, u: null) => void }) => s.setSession('at-new', 'rt-new', null),
      'rt-new',
    ],
    ['a sign-out', (s: { clear: () => void }) => s.clear(), null],
  ])('leaves the session alone after %s during the read', async (_n, act, expected) => {
    localStorage.setItem(KEY, JSON.stringify({ state: { accessToken: 'at-old' }, version: 0 }));
    let answer: (v: unknown) => void = () => {};
    const b = installBridge({ cmd_secret_get: () => new Promise((r) => (answer = r)), cmd_secret_set: () => null });
    const { useSession, startRefreshTokenLoad } = await freshStore();
    const done = startRefreshTokenLoad();
    await flush();
    act(useSession.getState() as never);
    answer('rt-old');
    await done;
    expect(useSession.getState().refreshToken).toBe(expected);
    expect(b.named('cmd_secret_set').map((c) => c.args.value)).not.toContain('rt-old');
  });

  it('stops at the first answer, whatever it is', async () => {
    const b = installBridge({
      cmd_secret_get: (_a, n) => {
        if (n === 1) throw 'x';
        return '';
      },
    });
    const { useSession, startRefreshTokenLoad } = await freshStore();
    await startRefreshTokenLoad();
    expect(b.named('cmd_secret_get')).toHaveLength(2);
    expect(useSession.getState().refreshToken).toBeNull();
  });
});
