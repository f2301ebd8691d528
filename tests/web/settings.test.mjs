// The settings screen in Chromium against the built page: every panel, the
// native calls with their exact arguments, and every failure text.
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

describe('password', { timeout: 90_000 }, () => {
  for (const lang of ['zh', 'en']) {
    test(`checks, the change and its failures, in ${lang}`, async () => {
      const L = (zh, en) => (lang === 'zh' ? zh : en);
      const { page, context, calls } = await open({ lang, plans: { cmd_change_password: err('Error: 当前密码不对') } });
      const submit = '[data-testid="panel-password"] button[type="submit"]';
      await page.waitForSelector(submit);
      assert.equal(await page.isDisabled(submit), true);
      await page.fill('#pw-current', 'old-pass');
      await page.fill('#pw-new', '1234567');
      assert.equal(await page.isDisabled(submit), true, 'the confirmation is still empty');
      await page.fill('#pw-confirm', 'different');
      await page.click(submit);
      // length is checked before the two are compared
      await waitText(page, '[data-testid="password-error"]', L('新密码至少 8 位', 'New password must be at least 8 characters'));
      await page.fill('#pw-new', '12345678');
      await page.press('#pw-confirm', 'Enter');
      await waitText(page, '[data-testid="password-error"]', L('两次输入的新密码不一致', 'The two new passwords do not match'));
      assert.equal((await calls('cmd_change_password')).length, 0);
      await page.fill('#pw-confirm', '12345678');
      await page.click(submit);
      await waitText(page, '[data-testid="password-error"]', '当前密码不对');
      assert.deepEqual(await Promise.all(['#pw-current', '#pw-new', '#pw-confirm'].map((s) => page.inputValue(s))), ['old-pass', '12345678', '12345678']);
      await page.evaluate(() => window.__plan('cmd_change_password', { err: '' }));
      await page.click(submit);
      await waitText(page, '[data-testid="password-error"]', L('操作失败，请稍后重试', 'That did not work. Please try again shortly.'));
      await page.evaluate(() => window.__plan('cmd_change_password', { hold: true }));
      await page.click(submit);
      await waitText(page, submit, L('提交中...', 'Creating…'));
      assert.equal(await page.isDisabled(submit), true);
      await page.evaluate(() => window.__release('cmd_change_password', { ok: null }));
      await waitText(page, '[data-testid="password-done"]', L('密码已修改成功', 'Password changed'));
      assert.equal(await page.$('[data-testid="password-error"]'), null);
      assert.deepEqual(await Promise.all(['#pw-current', '#pw-new', '#pw-confirm'].map((s) => page.inputValue(s))), ['', '', '']);
      assert.equal(await page.isDisabled(submit), true);
      assert.deepEqual((await calls('cmd_change_password')).at(-1), { ...TOKENS, currentPassword: 'old-pass', newPassword: '12345678' });
      assert.equal((await calls('cmd_change_password')).length, 3);
      await context.close();
    });
  }
});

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

describe('devices', { timeout: 90_000 }, () => {
  for (const lang of ['zh', 'en']) {
    test(`removal, its failure and a failed list, in ${lang}`, async () => {
      const L = (zh, en) => (lang === 'zh' ? zh : en);
      const { page, context, calls } = await open({ lang, plans: { cmd_kick_device: [err('Error: 踢除设备失败'), ok(null)] } });
      await page.waitForSelector('[data-testid="device-row"]');
      const kick = (n) => page.click(`[data-testid="device-row"]:nth-child(${n}) button`);
      await kick(2);
      await waitText(page, '[data-testid="devices-error"]', '踢除设备失败');
      assert.equal((await page.$$('[data-testid="device-row"]')).length, 4);
      await kick(2);
      await until(async () => (await page.$$('[data-testid="device-row"]')).length === 3);
      assert.equal(await page.$('[data-testid="devices-error"]'), null);
      assert.deepEqual(await texts(page, '[data-testid="device-name"]'), ['Work laptop', L('未知设备', 'Unknown device'), 'Phone']);
      assert.deepEqual(await calls('cmd_kick_device'), [{ ...TOKENS, deviceId: 'd-2' }, { ...TOKENS, deviceId: 'd-2' }]);
      assert.equal((await calls('cmd_list_devices')).length, 1, 'the list is not reloaded');
      await context.close();

      const failed = await open({ lang, plans: { cmd_list_devices: err('') } });
      await waitText(failed.page, '[data-testid="devices-error"]', L('操作失败，请稍后重试', 'That did not work. Please try again shortly.'));
      assert.equal(await text(failed.page, '[data-testid="no-devices"]'), L('暂无活跃设备记录', 'No active devices yet'));
      await failed.context.close();
    });
  }

  test('one mark at a time; loading and empty lists', async () => {
    const { page, context, calls } = await open({ plans: { cmd_kick_device: hold } });
    await page.waitForSelector('[data-testid="device-row"]');
    const button = (n) => `[data-testid="device-row"]:nth-child(${n}) button`;
    await page.click(button(1));
    await waitText(page, button(1), '...');
    assert.equal(await page.isDisabled(button(1)), true);
    await page.click(button(4));
    await waitText(page, button(4), '...');
    assert.equal(await text(page, button(1)), '踢除');
    assert.equal(await page.isEnabled(button(1)), true);
    // whichever removal ends first clears the mark
    await page.evaluate(() => window.__release('cmd_kick_device', { ok: null }));
    await until(async () => (await page.$$('[data-testid="device-row"]')).length === 3);
    assert.deepEqual(await texts(page, '[data-testid="device-row"] button'), ['踢除', '踢除', '踢除']);
    assert.deepEqual((await calls('cmd_kick_device')).map((a) => a.deviceId), ['d-1', 'd-4']);
    await context.close();

    const loading = await open({ plans: { cmd_list_devices: hold } });
    await waitText(loading.page, '[data-testid="panel-devices"] p:last-child', '加载中...');
    await loading.page.evaluate(() => window.__release('cmd_list_devices', { ok: {} }));
    await waitText(loading.page, '[data-testid="no-devices"]', '暂无活跃设备记录');
    await loading.context.close();
  });
});

describe('local data', { timeout: 90_000 }, () => {
  test('until the native commands exist: their own failure texts, and nothing else happens', async () => {
    // No answers at all: the bridge refuses both commands as the shell does.
    const { page, context, calls, shot } = await open({ plans: { cmd_lkgc_status: err('Command cmd_lkgc_status not found'), cmd_lkgc_wipe: err('Command cmd_lkgc_wipe not found') } });
    await waitText(page, '[data-testid="lkgc-error"]', 'Command cmd_lkgc_status not found');
    assert.equal(await text(page, '[data-testid="lkgc-line"]'), '上次可用配置: 本机还没有可离线使用的配置（成功连接一次后自动保存）');
    assert.equal(await page.$('[data-testid="lkgc-key"]'), null);
    const before = (await calls('cmd_secret_set')).length;
    await page.click('text=删除本机账号数据');
    await waitText(page, '[data-testid="wipe-result"]', 'Command cmd_lkgc_wipe not found');
    assert.deepEqual(await page.evaluate(() => window.__confirms), ['确定删除本机保存的账号数据？删除后服务器不可达时将无法离线连接。']);
    assert.deepEqual(await calls('cmd_lkgc_wipe'), [{}]);
    // a failed wipe forgets nothing
    assert.equal((await calls('cmd_secret_set')).length, before);
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('zorvvpn.auth')).state.savedEmail), 'a@zorv.test');
    assert.equal((await calls('cmd_lkgc_status')).length, 1);
    await shot('web-settings-local-data-missing-commands-zh');
    await context.close();
  });

  test('declining the question sends nothing', async () => {
    const { page, context, calls } = await open({ confirm: false, answers: { cmd_lkgc_wipe: null } });
    await page.waitForSelector('[data-testid="lkgc-key"]');
    await page.click('text=删除本机账号数据');
    await until(() => page.evaluate(() => (window.__confirms ?? []).length === 1));
    await new Promise((r) => setTimeout(r, 100));
    assert.equal((await calls('cmd_lkgc_wipe')).length, 0);
    await context.close();
  });

  for (const lang of ['zh', 'en']) {
    test(`a wipe forgets the saved credentials, shows the new status and keeps the session, in ${lang}`, async () => {
      const L = (zh, en) => (lang === 'zh' ? zh : en);
      const after = { present: false, slot: null, fetched_at: null, last_successful_connection_at: null, verified_at: null,
        node_count: 0, last_working_tag: null, client_version: null, schema_version: null, error: null, key_backend: 'file-0600' };
      const { page, context, calls } = await open({
        lang, answers: { cmd_lkgc_wipe: null },
        plans: { cmd_lkgc_status: [ok({ ...STATUS, fetched_at: null, error: 'decrypt failed (wrong key or tampered)' }), ok(after)] },
      });
      await waitText(page, '[data-testid="lkgc-error"]', 'decrypt failed (wrong key or tampered)');
      assert.match(await text(page, '[data-testid="lkgc-line"]'), L(/12 条线路 · 更新于 — · 上次连接成功 —$/, /12 servers · updated — · last successful connection —$/));
      await page.evaluate(() => window.__plan('cmd_lkgc_wipe', { hold: true }));
      await page.click(`text=${L('删除本机账号数据', 'Delete local account data')}`);
      await waitText(page, '[data-testid="panel-local-data"] button', L('删除中…', 'Deleting…'));
      assert.deepEqual(await page.evaluate(() => window.__confirms), [L('确定删除本机保存的账号数据？删除后服务器不可达时将无法离线连接。',
        'Delete the account data saved on this device? You will not be able to connect offline when the server is unreachable.')]);
      await page.evaluate(() => window.__release('cmd_lkgc_wipe', { ok: null }));
      await waitText(page, '[data-testid="wipe-result"]', L('已删除', 'Deleted'));
      assert.equal(await text(page, '[data-testid="lkgc-line"]'), L('上次可用配置: 本机还没有可离线使用的配置（成功连接一次后自动保存）',
        'Last known good configuration: No offline-capable configuration yet (saved automatically after the first successful connection)'));
      assert.equal(await page.$('[data-testid="lkgc-error"]'), null);
      assert.equal(await text(page, '[data-testid="lkgc-key"]'), L('密钥保管：本机文件（只有你的系统账户能读）', 'Key storage: a file on this computer that only your user account can read'));
      assert.deepEqual(await calls('cmd_lkgc_status'), [{ userUuid: 'u-1' }, { userUuid: 'u-1' }]);
      assert.deepEqual((await calls('cmd_secret_set')).at(-1), { name: 'refresh_token', value: '' });
      const s = await page.evaluate(() => JSON.parse(localStorage.getItem('zorvvpn.auth')).state);
      assert.equal(s.savedEmail, '');
      assert.equal(s.accessToken, 'at-1');
      assert.ok(await page.$('[data-screen="settings"]'));
      await context.close();
    });
  }

  test('without an account uuid nothing is fetched and the button does nothing', async () => {
    const { page, context, calls } = await open({ user: { id: 1, email: 'a@zorv.test' }, answers: { cmd_lkgc_wipe: null } });
    await page.waitForSelector('[data-testid="device-row"]');
    await page.click('text=删除本机账号数据');
    await new Promise((r) => setTimeout(r, 150));
    assert.equal((await calls('cmd_lkgc_status')).length, 0);
    assert.equal((await calls('cmd_lkgc_wipe')).length, 0);
    assert.equal(await page.evaluate(() => window.__confirms), undefined);
    await context.close();
  });
});
