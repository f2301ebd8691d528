// @vitest-environment jsdom
// The settings panels whose work is plain logic: the password form, the
// devices list and the local data, each through its panel as drawn against
// a fake bridge, with the exact arguments of every native call and every
// failure text in both languages. (The screen itself, the second factor's
// typing and the language switch stay in the Chromium suite.)
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetCommandState } from '../api/commands';
import { applyLang, loadTranslationState } from '../i18n';
import { useSession } from '../session/store';
import { installBridge, type Handler } from '../test/fakeBridge';
import { DevicesPanel } from './DevicesPanel';
import { LocalDataPanel } from './LocalDataPanel';
import { PasswordPanel } from './PasswordPanel';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const API = 'https://api.test';
const NOW = Date.parse('2026-12-16T06:00:00Z');
const ago = (secs: number) => new Date(NOW - secs * 1000).toISOString();
const USER = { id: 1, uuid: 'u-1', email: 'a@zorv.test', twofa_enabled: false };
const TOKENS = { apiBase: API, accessToken: 'at-1' };
const DEVICES = {
  items: [
    {
      device_id: 'd-1',
      device_name: 'Work laptop',
      platform: 'linux',
      is_active: true,
      last_seen_ip: '10.0.0.5',
      last_seen_at: ago(59),
    },
    {
      device_id: 'd-2',
      device_name: '',
      platform: 'windows',
      is_active: false,
      last_seen_ip: '',
      last_seen_at: ago(3600),
    },
    { device_id: 'd-3', device_name: '', platform: '', is_active: false, last_seen_ip: '10.0.0.7' },
    {
      device_id: 'd-4',
      device_name: 'Phone',
      platform: 'android',
      is_active: false,
      last_seen_ip: '',
      last_seen_at: ago(86400 * 3),
    },
  ],
};
const STATUS = {
  present: true,
  slot: 'current',
  fetched_at: 1765864800,
  last_successful_connection_at: 0,
  verified_at: null,
  node_count: 12,
  last_working_tag: 'hk-1',
  client_version: '0.5.34',
  schema_version: 1,
  error: null,
  key_backend: 'file-0600',
};
const FAILED = { zh: '操作失败，请稍后重试', en: 'That did not work. Please try again shortly.' };

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  resetCommandState();
  installBridge({ cmd_secret_set: () => null });
  useSession.getState().setSession('at-1', 'rt-1', USER);
  useSession.setState({ apiBase: API, savedEmail: 'a@zorv.test' });
  vi.useFakeTimers({ now: NOW, toFake: ['Date'] });
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  vi.useRealTimers();
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  });
const $ = <E extends Element = HTMLElement>(sel: string) => host.querySelector<E>(sel);
const text = (sel: string) => $(sel)?.textContent ?? null;
const texts = (sel: string) => [...host.querySelectorAll(sel)].map((e) => e.textContent);
function deferred() {
  let resolve!: (v: unknown) => void;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

async function show(panel: ReactNode, handlers: Record<string, Handler>) {
  const bridge = installBridge({ cmd_secret_set: () => null, ...handlers });
  await act(async () => root.render(panel));
  await settle();
  return bridge;
}
async function fill(sel: string, value: string) {
  await act(async () => {
    const input = $<HTMLInputElement>(sel)!;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
const click = async (sel: string | HTMLElement) => {
  await act(async () => (typeof sel === 'string' ? $(sel)! : sel).click());
  await settle();
};

describe('password', () => {
  for (const lang of ['zh', 'en'] as const) {
    it(`checks, the change and its failures, in ${lang}`, async () => {
      applyLang(lang);
      const L = (zh: string, en: string) => (lang === 'zh' ? zh : en);
      let plan: () => unknown = () => {
        throw 'Error: 当前密码不对';
      };
      const bridge = await show(<PasswordPanel />, { cmd_change_password: () => plan() });
      const submit = '[data-testid="panel-password"] button[type="submit"]';
      const disabled = () => $<HTMLButtonElement>(submit)!.disabled;
      const values = () => ['#pw-current', '#pw-new', '#pw-confirm'].map((s) => $<HTMLInputElement>(s)!.value);
      expect(disabled()).toBe(true);
      await fill('#pw-current', 'old-pass');
      await fill('#pw-new', '1234567');
      expect(disabled()).toBe(true);
      await fill('#pw-confirm', 'different');
      await click(submit);
      // length is checked before the two are compared
      expect(text('[data-testid="password-error"]')).toBe(
        L('新密码至少 8 位', 'New password must be at least 8 characters'),
      );
      await fill('#pw-new', '12345678');
      // Enter in a field submits the form as the button does
      await act(async () => $<HTMLFormElement>('form')!.requestSubmit());
      await settle();
      expect(text('[data-testid="password-error"]')).toBe(
        L('两次输入的新密码不一致', 'The two new passwords do not match'),
      );
      expect(bridge.named('cmd_change_password')).toHaveLength(0);
      await fill('#pw-confirm', '12345678');
      await click(submit);
      expect(text('[data-testid="password-error"]')).toBe('当前密码不对');
      expect(values()).toEqual(['old-pass', '12345678', '12345678']);
      plan = () => {
        throw '';
      };
      await click(submit);
      expect(text('[data-testid="password-error"]')).toBe(FAILED[lang]);
      const held = deferred();
      plan = () => held.promise;
      await click(submit);
      expect(text(submit)).toBe(L('提交中...', 'Creating…'));
      expect(disabled()).toBe(true);
      await act(async () => held.resolve(null));
      await settle();
      expect(text('[data-testid="password-done"]')).toBe(L('密码已修改成功', 'Password changed'));
      expect($('[data-testid="password-error"]')).toBeNull();
      expect(values()).toEqual(['', '', '']);
      expect(disabled()).toBe(true);
      expect(bridge.named('cmd_change_password').at(-1)!.args).toEqual({
        ...TOKENS,
        currentPassword: 'old-pass',
        newPassword: '12345678',
      });
      expect(bridge.named('cmd_change_password')).toHaveLength(3);
    });
  }
});

describe('devices', () => {
  const EXPECTED = {
    zh: {
      names: ['Work laptop● 在线', 'windows', '未知设备', 'Phone'],
      details: ['linux · 10.0.0.5 · 刚刚', 'windows · 1 小时前', ' · 10.0.0.7 · ', 'android · 3 天前'],
      kick: '踢除',
    },
    en: {
      names: ['Work laptop● Online', 'windows', 'Unknown device', 'Phone'],
      details: ['linux · 10.0.0.5 · Just now', 'windows · 1 h ago', ' · 10.0.0.7 · ', 'android · 3 d ago'],
      kick: 'Remove',
    },
  };
  const row = (n: number) => `[data-testid="device-row"]:nth-child(${n}) button`;

  for (const lang of ['zh', 'en'] as const) {
    it(`rows, removal, its failure and a failed list, in ${lang}`, async () => {
      applyLang(lang);
      const L = (zh: string, en: string) => (lang === 'zh' ? zh : en);
      let kicks = 0;
      const bridge = await show(<DevicesPanel />, {
        cmd_list_devices: () => DEVICES,
        cmd_kick_device: () => {
          if (++kicks === 1) throw 'Error: 踢除设备失败';
          return null;
        },
      });
      expect(texts('[data-testid="device-row"] p:first-child')).toEqual(EXPECTED[lang].names);
      expect(texts('[data-testid="device-detail"]')).toEqual(EXPECTED[lang].details);
      expect(texts('[data-testid="platform-badge"]')).toEqual(['L', 'W', '?', 'A']);
      expect(texts('[data-testid="device-row"] button')).toEqual(Array(4).fill(EXPECTED[lang].kick));
      expect(bridge.named('cmd_list_devices').map((c) => c.args)).toEqual([TOKENS]);
      await click(row(2));
      expect(text('[data-testid="devices-error"]')).toBe('踢除设备失败');
      expect(host.querySelectorAll('[data-testid="device-row"]')).toHaveLength(4);
      await click(row(2));
      expect(host.querySelectorAll('[data-testid="device-row"]')).toHaveLength(3);
      expect($('[data-testid="devices-error"]')).toBeNull();
      expect(texts('[data-testid="device-name"]')).toEqual(['Work laptop', L('未知设备', 'Unknown device'), 'Phone']);
      expect(bridge.named('cmd_kick_device').map((c) => c.args)).toEqual([
        { ...TOKENS, deviceId: 'd-2' },
        { ...TOKENS, deviceId: 'd-2' },
      ]);
      expect(bridge.named('cmd_list_devices')).toHaveLength(1);

      await act(async () => root.unmount());
      root = createRoot(host);
      await show(<DevicesPanel />, {
        cmd_list_devices: () => {
          throw '';
        },
      });
      expect(text('[data-testid="devices-error"]')).toBe(FAILED[lang]);
      expect(text('[data-testid="no-devices"]')).toBe(L('暂无活跃设备记录', 'No active devices yet'));
    });
  }

  it('one mark at a time; loading and empty lists', async () => {
    const held = [deferred(), deferred()];
    let n = 0;
    const bridge = await show(<DevicesPanel />, {
      cmd_list_devices: () => DEVICES,
      cmd_kick_device: () => held[n++].promise,
    });
    await click(row(1));
    expect(text(row(1))).toBe('...');
    expect($<HTMLButtonElement>(row(1))!.disabled).toBe(true);
    await click(row(4));
    expect(text(row(4))).toBe('...');
    expect(text(row(1))).toBe('踢除');
    expect($<HTMLButtonElement>(row(1))!.disabled).toBe(false);
    // whichever removal ends first clears the mark
    await act(async () => held[0].resolve(null));
    await settle();
    expect(host.querySelectorAll('[data-testid="device-row"]')).toHaveLength(3);
    expect(texts('[data-testid="device-row"] button')).toEqual(['踢除', '踢除', '踢除']);
    expect(bridge.named('cmd_kick_device').map((c) => c.args.deviceId)).toEqual(['d-1', 'd-4']);

    await act(async () => root.unmount());
    root = createRoot(host);
    const list = deferred();
    await show(<DevicesPanel />, { cmd_list_devices: () => list.promise });
    expect(text('[data-testid="panel-devices"] p:last-child')).toBe('加载中...');
    await act(async () => list.resolve({}));
    await settle();
    expect(text('[data-testid="no-devices"]')).toBe('暂无活跃设备记录');
  });
});

describe('local data', () => {
  const WIPE_QUESTION = {
    zh: '确定删除本机保存的账号数据？删除后服务器不可达时将无法离线连接。',
    en: 'Delete the account data saved on this device? You will not be able to connect offline when the server is unreachable.',
  };
  const wipeButton = () => $<HTMLButtonElement>('[data-testid="panel-local-data"] button')!;
  let confirms: string[];
  let answer: boolean;
  beforeEach(() => {
    confirms = [];
    answer = true;
    vi.spyOn(window, 'confirm').mockImplementation((q) => {
      confirms.push(String(q));
      return answer;
    });
  });

  it('the status as drawn, in both languages', async () => {
    for (const lang of ['zh', 'en'] as const) {
      applyLang(lang);
      await show(<LocalDataPanel />, { cmd_lkgc_status: () => STATUS });
      const fetched = new Date(1765864800 * 1000).toLocaleString();
      expect(text('[data-testid="lkgc-line"]')).toBe(
        lang === 'zh'
          ? `上次可用配置: 12 条线路 · 更新于 ${fetched} · 上次连接成功 —`
          : `Last known good configuration: 12 servers · updated ${fetched} · last successful connection —`,
      );
      expect(text('[data-testid="lkgc-key"]')).toBe(
        lang === 'zh'
          ? '密钥保管：本机文件（只有你的系统账户能读）'
          : 'Key storage: a file on this computer that only your user account can read',
      );
      await act(async () => root.unmount());
      root = createRoot(host);
    }
  });

  it('until the native commands exist: their own failure texts, and nothing else happens', async () => {
    const bridge = await show(<LocalDataPanel />, {
      cmd_lkgc_status: () => {
        throw 'Command cmd_lkgc_status not found';
      },
      cmd_lkgc_wipe: () => {
        throw 'Command cmd_lkgc_wipe not found';
      },
    });
    expect(text('[data-testid="lkgc-error"]')).toBe('Command cmd_lkgc_status not found');
    expect(text('[data-testid="lkgc-line"]')).toBe(
      '上次可用配置: 本机还没有可离线使用的配置（成功连接一次后自动保存）',
    );
    expect($('[data-testid="lkgc-key"]')).toBeNull();
    const before = bridge.named('cmd_secret_set').length;
    await click(wipeButton());
    expect(text('[data-testid="wipe-result"]')).toBe('Command cmd_lkgc_wipe not found');
    expect(confirms).toEqual([WIPE_QUESTION.zh]);
    expect(bridge.named('cmd_lkgc_wipe').map((c) => c.args)).toEqual([{}]);
    // a failed wipe forgets nothing
    expect(bridge.named('cmd_secret_set')).toHaveLength(before);
    expect(useSession.getState().savedEmail).toBe('a@zorv.test');
    expect(bridge.named('cmd_lkgc_status')).toHaveLength(1);
  });

  it('declining the question sends nothing', async () => {
    answer = false;
    const bridge = await show(<LocalDataPanel />, { cmd_lkgc_status: () => STATUS, cmd_lkgc_wipe: () => null });
    await click(wipeButton());
    expect(confirms).toHaveLength(1);
    expect(bridge.named('cmd_lkgc_wipe')).toHaveLength(0);
  });

  for (const lang of ['zh', 'en'] as const) {
    it(`a wipe forgets the saved credentials, shows the new status and keeps the session, in ${lang}`, async () => {
      applyLang(lang);
      const L = (zh: string, en: string) => (lang === 'zh' ? zh : en);
      const after = {
        present: false,
        slot: null,
        fetched_at: null,
        last_successful_connection_at: null,
        verified_at: null,
        node_count: 0,
        last_working_tag: null,
        client_version: null,
        schema_version: null,
        error: null,
        key_backend: 'file-0600',
      };
      const wipe = deferred();
      const bridge = await show(<LocalDataPanel />, {
        cmd_lkgc_status: (_a, n) =>
          n === 1 ? { ...STATUS, fetched_at: null, error: 'decrypt failed (wrong key or tampered)' } : after,
        cmd_lkgc_wipe: () => wipe.promise,
      });
      expect(text('[data-testid="lkgc-error"]')).toBe('decrypt failed (wrong key or tampered)');
      expect(text('[data-testid="lkgc-line"]')).toMatch(
        L('12 条线路 · 更新于 — · 上次连接成功 —', '12 servers · updated — · last successful connection —'),
      );
      await click(wipeButton());
      expect(wipeButton().textContent).toBe(L('删除中…', 'Deleting…'));
      expect(confirms).toEqual([WIPE_QUESTION[lang]]);
      await act(async () => wipe.resolve(null));
      await settle();
      expect(text('[data-testid="wipe-result"]')).toBe(L('已删除', 'Deleted'));
      expect(text('[data-testid="lkgc-line"]')).toBe(
        L(
          '上次可用配置: 本机还没有可离线使用的配置（成功连接一次后自动保存）',
          'Last known good configuration: No offline-capable configuration yet (saved automatically after the first successful connection)',
        ),
      );
      expect($('[data-testid="lkgc-error"]')).toBeNull();
      expect(text('[data-testid="lkgc-key"]')).toBe(
        L(
          '密钥保管：本机文件（只有你的系统账户能读）',
          'Key storage: a file on this computer that only your user account can read',
        ),
      );
      expect(bridge.named('cmd_lkgc_status').map((c) => c.args)).toEqual([{ userUuid: 'u-1' }, { userUuid: 'u-1' }]);
      expect(bridge.named('cmd_secret_set').at(-1)!.args).toEqual({ name: 'refresh_token', value: '' });
      expect(useSession.getState().savedEmail).toBe('');
      expect(useSession.getState().accessToken).toBe('at-1');
    });
  }

  it('without an account uuid nothing is fetched and the button does nothing', async () => {
    useSession.getState().setUser({ id: 1, email: 'a@zorv.test' });
    const bridge = await show(<LocalDataPanel />, { cmd_lkgc_status: () => STATUS, cmd_lkgc_wipe: () => null });
    await click(wipeButton());
    expect(bridge.named('cmd_lkgc_status')).toHaveLength(0);
    expect(bridge.named('cmd_lkgc_wipe')).toHaveLength(0);
    expect(confirms).toEqual([]);
  });
});
