// The settings screen in Chromium against the built page: every panel as
// drawn, the language switch, the way back, and the second factor's set-up
// with real typing and Enter (the other panels' logic is in
// web/src/settings/panels.test.tsx).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { cmdError, err, hold, ok, signedInRecord, until, useHarness, waitFor } from './harness.mjs';

const h = useHarness();

const API = 'https://api.test';
const NOW = Date.parse('2026-12-16T06:00:00Z');
const ago = (secs) => new Date(NOW - secs * 1000).toISOString();
const USER = { id: 1, uuid: 'u-1', email: 'a@zorv.test', twofa_enabled: false };
const TOKENS = { apiBase: API, accessToken: 'at-1' };
const DEVICES = {
  items: [
    { device_id: 'd-1', device_name: 'Work laptop', platform: 'linux', is_active: true, last_seen_ip: '10.0.0.5', last_seen_at: ago(59) },
    { device_id: 'd-2', device_name: '', platform: 'windows', is_active: false, last_seen_ip: '', last_seen_at: ago(3600) },
    { device_id: 'd-3', device_name: '', platform: '', is_active: false, last_seen_ip: '10.0.0.7' },
    { device_id: 'd-4', device_name: 'Phone', platform: 'android', is_active: false, last_seen_ip: '', last_seen_at: ago(86400 * 3) },
  ],
};
const STATUS = {
  present: true, slot: 'current', fetched_at: 1765864800, last_successful_connection_at: 0, verified_at: null,
  node_count: 12, last_working_tag: 'hk-1', client_version: '0.5.34', schema_version: 1, error: null, key_backend: 'file-0600',
};

function open({ lang, answers = {}, plans = {}, user = USER, confirm = true, storage = {} } = {}) {
  return h.openPage({
    path: '/settings', lang, fixedTime: NOW, confirm,
    storage: { 'zorvvpn.auth': signedInRecord({ apiBase: API, savedEmail: 'a@zorv.test' }, user), ...storage },
    answers: { cmd_list_devices: DEVICES, cmd_lkgc_status: STATUS, ...answers },
    plans,
  });
}
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
const waitText = (page, sel, want) =>
  waitFor(page, ([s, w]) => document.querySelector(s)?.textContent === w, [sel, want]);

describe('the screen', { timeout: 90_000 }, () => {
  const expected = {
    zh: {
      title: '账户设置', captions: ['账户', '语言', '修改密码', '两步验证 (2FA)', '设备管理', '本机数据'],
      email: '邮箱 a@zorv.test', names: ['Work laptop● 在线', 'windows', '未知设备', 'Phone'],
      details: ['linux · 10.0.0.5 · 刚刚', 'windows · 1 小时前', ' · 10.0.0.7 · ', 'android · 3 天前'], kick: '踢除',
      lkgc: `上次可用配置: 12 条线路 · 更新于 ${'F'} · 上次连接成功 —`, key: '密钥保管：本机文件（只有你的系统账户能读）', badge: '未开启',
    },
    en: {
      title: 'Settings', captions: ['Account', 'Language', 'Change password', 'Two-factor authentication', 'Devices', 'Local data'],
      email: 'Email a@zorv.test', names: ['Work laptop● Online', 'windows', 'Unknown device', 'Phone'],
      details: ['linux · 10.0.0.5 · Just now', 'windows · 1 h ago', ' · 10.0.0.7 · ', 'android · 3 d ago'], kick: 'Remove',
      lkgc: `Last known good configuration: 12 servers · updated ${'F'} · last successful connection —`, key: 'Key storage: a file on this computer that only your user account can read', badge: 'Off',
    },
  };
  for (const lang of ['zh', 'en']) {
    test(`every panel drawn, in ${lang}`, async () => {
      const want = expected[lang];
      const { page, context, calls, shot, errors } = await open({ lang });
      await page.waitForSelector('[data-testid="device-row"]');
      await page.waitForSelector('[data-testid="lkgc-key"]');
      assert.equal(await text(page, 'h1'), want.title);
      assert.deepEqual(await texts(page, 'h2.zorv-label'), want.captions);
      assert.equal(await page.$$eval('[data-screen="settings"] section.zorv-panel', (els) => els.map((e) => e.querySelectorAll(':scope > .zorv-screw').length)).then((n) => n.join()), '4,4,4,4,4,4');
      assert.equal(await text(page, '[data-testid="panel-account"] p'), want.email);
      assert.deepEqual(await texts(page, '[data-testid="device-row"] p:first-child'), want.names);
      assert.deepEqual(await texts(page, '[data-testid="device-detail"]'), want.details);
      assert.deepEqual(await texts(page, '[data-testid="platform-badge"]'), ['L', 'W', '?', 'A']);
      assert.deepEqual(await texts(page, '[data-testid="device-row"] button'), Array(4).fill(want.kick));
      const fetched = await page.evaluate(() => new Date(1765864800 * 1000).toLocaleString());
      assert.equal(await text(page, '[data-testid="lkgc-line"]'), want.lkgc.replace('F', fetched));
      assert.equal(await text(page, '[data-testid="lkgc-key"]'), want.key);
      assert.equal(await text(page, '[data-testid="twofa-badge"]'), want.badge);
      assert.deepEqual(await texts(page, '[data-testid="panel-language"] button'), ['中文', 'English']);
      assert.deepEqual(await calls('cmd_list_devices'), [TOKENS]);
      assert.deepEqual(await calls('cmd_lkgc_status'), [{ userUuid: 'u-1' }]);
      await shot(`web-settings-${lang}`);
      await page.$eval('[data-testid="panel-local-data"]', (e) => e.scrollIntoView({ block: 'end' }));
      await shot(`web-settings-${lang}-lower`);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('switching the language redraws every text at once', async () => {
    const { page, context } = await open();
    await page.waitForSelector('[data-testid="device-row"]');
    await page.click('text=English');
    await waitText(page, 'h1', 'Settings');
    assert.equal(await text(page, '[data-testid="device-row"] button'), 'Remove');
    assert.deepEqual(await texts(page, '[data-testid="panel-language"] button'), ['中文', 'English']);
    assert.equal(await text(page, '[data-testid="panel-language"] p'), 'Language');
    assert.equal(await page.getAttribute('text=English', 'aria-pressed'), 'true');
    assert.equal(await page.evaluate(() => [localStorage.getItem('zorvvpn.lang'), document.documentElement.lang].join()), 'en,en');
    await page.click('text=中文');
    await waitText(page, 'h1', '账户设置');
    await context.close();
  });

  test('the back button goes home', async () => {
    const { page, context } = await open();
    await page.click('button[aria-label="返回"]');
    await page.waitForSelector('[data-screen="home"]');
    await page.click('[data-testid="to-settings"]');
    await page.waitForSelector('[data-screen="settings"]');
    await context.close();
  });
});

// The password form, the devices list and the local data are checked with
// the same cases in web/src/settings/panels.test.tsx.

describe('two-factor authentication', { timeout: 90_000 }, () => {
  const SETUP = { otpauth_url: 'otpauth://totp/ZorvVpn:a@zorv.test?secret=JBSWY3DPEHPK3PXP&issuer=ZorvVpn', secret: 'JBSWY3DPEHPK3PXP' };
  for (const lang of ['zh', 'en']) {
    test(`set-up, enabling and disabling, with their failures, in ${lang}`, async () => {
      const L = (zh, en) => (lang === 'zh' ? zh : en);
      const { page, context, calls, shot } = await open({
        lang,
        plans: {
          cmd_setup_2fa: [err('Error: '), ok(SETUP)],
          cmd_enable_2fa: [err('验证码错误'), ok(null)],
          cmd_disable_2fa: [err(''), ok(null)],
          cmd_fetch_user: [ok({ ...USER, twofa_enabled: true }), ok({ ...USER, twofa_enabled: false })],
        },
      });
      const panel = '[data-testid="panel-2fa"]';
      await page.waitForSelector(panel);
      assert.equal(await text(page, `${panel} p`), L('开启后每次登录除密码外还要输入身份验证 App（Google Authenticator 等）的 6 位动态码，账号更安全。',
        'Once on, signing in needs a 6-digit code from an authenticator app (Google Authenticator or similar) in addition to your password.'));
      await page.click(`${panel} button`);
      await waitText(page, '[data-testid="twofa-error"]', L('操作失败，请稍后重试', 'That did not work. Please try again shortly.'));
      // a new press clears the old failure and fetches a set-up
      await page.click(`${panel} button`);
      await page.waitForSelector('[data-testid="twofa-setting"]');
      assert.equal(await page.$('[data-testid="twofa-error"]'), null);
      const qr = await page.$eval(`${panel} svg[data-testid="twofa-qr"]`, (e) => [e.getAttribute('width'), e.getAttribute('height'), e.parentElement.style.padding]);
      assert.deepEqual(qr, ['160', '160', '12px']);
      assert.equal(await text(page, '[data-testid="twofa-secret"]'), SETUP.secret);
      assert.equal(await page.getAttribute('[data-testid="totp-code"]', 'placeholder'), L('6 位动态码', '6-digit code'));
      const confirm = '[data-testid="twofa-setting"] button.zorv-btn';
      assert.equal(await text(page, confirm), L('确认开启', 'Turn on'));
      assert.equal(await page.isDisabled(confirm), true);
      await page.click('[data-testid="totp-code"]');
      await page.keyboard.type('12a34b56');
      assert.equal(await page.inputValue('[data-testid="totp-code"]'), '123456');
      assert.equal(await page.isEnabled(confirm), true);
      await page.fill('[data-testid="totp-code"]', '');
      await page.evaluate(() => {
        const field = document.querySelector('[data-testid="totp-code"]');
        field.focus();
        document.execCommand('insertText', false, '123 456');
      });
      assert.equal(await page.inputValue('[data-testid="totp-code"]'), '12345');
      assert.equal(await page.isDisabled(confirm), true);
      await page.fill('[data-testid="totp-code"]', '654321');
      await shot(`web-settings-2fa-setup-${lang}`);
      await page.click(confirm);
      await waitText(page, '[data-testid="twofa-error"]', '验证码错误');
      assert.equal(await text(page, '[data-testid="twofa-secret"]'), SETUP.secret, 'the same key stays');
      await page.press('[data-testid="totp-code"]', 'Enter');
      await waitText(page, '[data-testid="twofa-badge"]', L('已开启', 'On'));
      assert.equal(await page.$('[data-testid="twofa-setting"]'), null);
      assert.deepEqual(await calls('cmd_enable_2fa'), [{ ...TOKENS, code: '654321' }, { ...TOKENS, code: '654321' }]);
      assert.deepEqual(await calls('cmd_setup_2fa'), [TOKENS, TOKENS]);
      assert.deepEqual(await calls('cmd_fetch_user'), [TOKENS]);

      // turning it off asks for a code first and sends nothing until confirmed
      await page.click(`${panel} button`);
      await page.waitForSelector('[data-testid="twofa-disabling"]');
      assert.equal((await calls('cmd_disable_2fa')).length, 0);
      assert.equal(await text(page, '[data-testid="twofa-disabling"] p'), L('输入 Authenticator 当前的 6 位动态码以确认关闭：', 'Enter the current 6-digit code from your authenticator to confirm:'));
      await page.fill('[data-testid="totp-code"]', '111111');
      const off = '[data-testid="twofa-disabling"] button.zorv-btn-danger';
      await page.click(off);
      await waitText(page, '[data-testid="twofa-error"]', L('操作失败，请稍后重试', 'That did not work. Please try again shortly.'));
      assert.ok(await page.$('[data-testid="twofa-disabling"]'));
      // Enter in the code field confirms as the button does
      await page.press('[data-testid="totp-code"]', 'Enter');
      await waitText(page, '[data-testid="twofa-badge"]', L('未开启', 'Off'));
      assert.deepEqual(await calls('cmd_disable_2fa'), [{ ...TOKENS, code: '111111' }, { ...TOKENS, code: '111111' }]);
      await context.close();
    });
  }

  test('cancel drops the set-up; a failed profile refresh leaves the badge', async () => {
    const SETUP2 = { otpauth_url: 'otpauth://totp/second', secret: 'SECOND' };
    const { page, context, calls } = await open({
      plans: { cmd_setup_2fa: [ok(SETUP), ok(SETUP2)], cmd_enable_2fa: ok(null), cmd_fetch_user: err(cmdError('x', 500)) },
    });
    const panel = '[data-testid="panel-2fa"]';
    await page.click(`${panel} button`);
    await page.waitForSelector('[data-testid="twofa-setting"]');
    await page.fill('[data-testid="totp-code"]', '123456');
    await page.click('text=取消');
    await page.waitForSelector('[data-testid="twofa-setting"]', { state: 'detached' });
    assert.equal(await text(page, `${panel} button`), '开启 2FA');
    await page.click(`${panel} button`);
    await waitText(page, '[data-testid="twofa-secret"]', 'SECOND');
    assert.equal(await page.inputValue('[data-testid="totp-code"]'), '');
    await page.fill('[data-testid="totp-code"]', '123456');
    await page.click('[data-testid="twofa-setting"] button.zorv-btn');
    await page.waitForSelector('[data-testid="twofa-setting"]', { state: 'detached' });
    assert.equal(await text(page, '[data-testid="twofa-badge"]'), '未开启');
    assert.equal((await calls('cmd_fetch_user')).length, 1);
    await context.close();
  });
});

describe('two-factor busy states and the account behind the offline data', { timeout: 60_000 }, () => {
  test('one request at a time, and a changed account uuid reads its own offline status', async () => {
    const { page, context, calls } = await open({
      plans: { cmd_setup_2fa: hold, cmd_enable_2fa: hold, cmd_fetch_user: ok({ ...USER, uuid: 'u-9', twofa_enabled: true }) },
    });
    const panel = '[data-testid="panel-2fa"]';
    await page.waitForSelector('[data-testid="lkgc-key"]');
    await page.click(`${panel} button`);
    await waitText(page, `${panel} button`, '请稍候...');
    assert.equal(await page.isDisabled(`${panel} button`), true);
    await page.evaluate(() => window.__release('cmd_setup_2fa', { ok: { otpauth_url: 'otpauth://totp/x?secret=K', secret: 'K' } }));
    await page.waitForSelector('[data-testid="twofa-setting"]');
    await page.fill('[data-testid="totp-code"]', '123456');
    await page.click('[data-testid="twofa-setting"] button.zorv-btn');
    await waitText(page, '[data-testid="twofa-setting"] button.zorv-btn', '验证中...');
    assert.deepEqual(await page.$$eval('[data-testid="twofa-setting"] button', (els) => els.map((e) => e.disabled)), [true, true]);
    await page.evaluate(() => window.__release('cmd_enable_2fa', { ok: null }));
    await waitText(page, '[data-testid="twofa-badge"]', '已开启');
    await until(async () => (await calls('cmd_lkgc_status')).length === 2);
    assert.deepEqual(await calls('cmd_lkgc_status'), [{ userUuid: 'u-1' }, { userUuid: 'u-9' }]);
    await context.close();
  });
});
