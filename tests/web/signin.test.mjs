// The signed-out screens in Chromium against the built page: sign-in with its
// e-mail verification step, registration, password reset, the notices of an
// ended session, and what a sign-in does to a tunnel left by another account.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { cmdError, err, hold, ok, pauseClock, signedInRecord, until, useHarness, waitFor } from './harness.mjs';

const h = useHarness();

const API = 'https://api.test';
const record = (state = {}) => JSON.stringify({ state: { apiBase: API, ...state }, version: 0 });
const loginAnswer = (userId = 7, n = 2) => ({
  access_token: `at-${n}`, refresh_token: `rt-${n}`, expires_in: 3600, user_id: userId, email: 'b@zorv.test',
  bootstrap_endpoints: [], client_config: null, subscription_url: null,
});
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('zorvvpn.auth')).state);
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const T0 = Date.parse('2026-12-16T06:00:00Z');


describe('login', { timeout: 90_000 }, () => {
  test('a remembered e-mail, a password, and the home screen', async () => {
    const { page, context, calls, names, shot, errors } = await h.openPage({
      path: '/login',
      storage: { 'zorvvpn.auth': record({ savedEmail: 'a@zorv.test' }) },
      answers: { cmd_login: loginAnswer(7), cmd_fetch_user: { id: 7, uuid: 'u-7', email: 'a@zorv.test' } },
    });
    await page.waitForSelector('[data-screen="login"][data-step="form"]');
    assert.equal(await page.inputValue('#login-email'), 'a@zorv.test');
    // typing starts in the e-mail field
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'login-email');
    assert.equal(await page.isChecked('[data-testid="remember"]'), true);
    assert.match(await text(page, 'h1'), /^ZorvVpn$/);
    assert.equal(await page.$eval('h1 .text-brand-400', (e) => e.textContent), 'Vpn');
    await shot('web-login-form-zh');
    await page.fill('#login-email', ' a@zorv.test ');
    await page.fill('#login-password', 'demo-pass');
    const entries = await page.evaluate(() => history.length);
    await page.click('button[type="submit"]');
    await page.waitForSelector('[data-screen="home"]');
    // the home screen replaced the login entry
    assert.equal(await page.evaluate(() => history.length), entries);
    assert.equal(new URL(page.url()).pathname, '/');
    assert.deepEqual(await calls('cmd_login'), [{ apiBase: API, email: 'a@zorv.test', password: 'demo-pass' }]);
    // the sign-in's fetch, and the home screen's own refresh: both with the new session
    const fetches = await calls('cmd_fetch_user');
    assert.ok(fetches.length >= 1);
    for (const f of fetches) assert.deepEqual(f, { apiBase: API, accessToken: 'at-2' });
    assert.deepEqual((await calls('cmd_secret_set')).at(-1), { name: 'refresh_token', value: 'rt-2' });
    const order = await names();
    assert.ok(order.indexOf('cmd_secret_set') < order.indexOf('cmd_fetch_user'));
    const s = await stored(page);
    assert.equal(s.accessToken, 'at-2');
    assert.equal(s.savedEmail, 'a@zorv.test');
    assert.deepEqual(s.user, { id: 7, uuid: 'u-7', email: 'a@zorv.test' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test('the 2FA field: digits only, six or nothing; no code sends no key; unticked remember forgets', async () => {
    const { page, context, calls } = await h.openPage({
      path: '/login',
      storage: { 'zorvvpn.auth': record({ savedEmail: 'old@zorv.test' }) },
      answers: { cmd_login: loginAnswer(7), cmd_fetch_user: { id: 7 } },
    });
    await page.waitForSelector('#login-totp');
    await page.fill('#login-email', 'b@zorv.test');
    await page.fill('#login-password', 'pw');
    await page.click('#login-totp');
    await page.keyboard.type('12a3');
    assert.equal(await page.inputValue('#login-totp'), '123');
    await page.click('button[type="submit"]');
    await new Promise((r) => setTimeout(r, 200));
    assert.equal((await calls('cmd_login')).length, 0, 'three digits do not pass the form check');
    assert.equal(await page.$eval('#login-totp', (e) => e.matches(':invalid')), true);
    await page.keyboard.type('4b56789');
    assert.equal(await page.inputValue('#login-totp'), '123456');
    await page.uncheck('[data-testid="remember"]');
    await page.click('button[type="submit"]');
    await page.waitForSelector('[data-screen="home"]');
    assert.deepEqual(await calls('cmd_login'), [{ apiBase: API, email: 'b@zorv.test', password: 'pw', totpCode: '123456' }]);
    assert.equal((await stored(page)).savedEmail, '');
    await context.close();
  });

  // Each failure as the native side gives it, and what the red box says.
  const unreachable = '无法连接登录服务器, 请检查网络. 若家里网络无法访问 zorvshield.example, 试切换 4G / 手机热点 / 关掉杀软或代理';
  const markup = '<img src=x onerror="window.__pwned=1"><b>坏</b>';
  // Consecutive rows show different texts, so each answer is seen arriving.
  const failures = [
    ['server text', cmdError('邮箱或密码错误', 401, 'invalid_credentials'), '邮箱或密码错误', '邮箱或密码错误'],
    ['prefixed text', cmdError('Error:  两步验证码错误', 401, 'totp_invalid'), '两步验证码错误', '两步验证码错误'],
    ['unreachable', cmdError(unreachable), unreachable, unreachable],
    ['empty text', cmdError(''), '登录失败，请稍后重试', 'Sign-in failed. Please try again.'],
    ['markup', cmdError(markup, 400, 'x'), markup, markup],
    ['only a prefix', 'Error: ', '登录失败，请稍后重试', 'Sign-in failed. Please try again.'],
  ];
  for (const lang of ['zh', 'en']) {
    test(`every sign-in failure, in ${lang}`, async () => {
      const { page, context, calls, shot } = await h.openPage({ path: '/login', lang, storage: { 'zorvvpn.auth': record() } });
      await page.waitForSelector('#login-email');
      await page.fill('#login-email', 'a@zorv.test');
      await page.fill('#login-password', 'pw');
      if (lang === 'en') await shot('web-login-form-en');
      for (const [name, failure, zh, en] of failures) {
        await page.evaluate((f) => window.__plan('cmd_login', { err: f }), failure);
        await page.click('button[type="submit"]');
        await waitFor(page, (want) => document.querySelector('[data-testid="error"]')?.textContent === want, lang === 'zh' ? zh : en);
        assert.equal(await page.$('[data-testid="error"] img, [data-testid="error"] b'), null, name);
        assert.equal(await page.isEnabled('button[type="submit"]'), true, name);
        if (name === 'unreachable') await shot(`web-login-error-${lang}`);
      }
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal((await calls('cmd_login')).length, failures.length);
      // the support line is drawn brighter while an error shows
      assert.match(await page.getAttribute('[data-testid="support-line"]', 'class'), /text-slate-300/);
      await context.close();
    });
  }

  test('one submission at a time', async () => {
    const { page, context, calls } = await h.openPage({ path: '/login', storage: { 'zorvvpn.auth': record() }, plans: { cmd_login: hold } });
    await page.waitForSelector('#login-email');
    await page.fill('#login-email', 'a@zorv.test');
    await page.fill('#login-password', 'pw');
    await page.click('button[type="submit"]');
    await waitFor(page, () => document.querySelector('button[type="submit"]').textContent === '登录中...');
    assert.equal(await page.isDisabled('button[type="submit"]'), true);
    await page.press('#login-password', 'Enter');
    await new Promise((r) => setTimeout(r, 150));
    assert.equal((await calls('cmd_login')).length, 1);
    await page.evaluate(() => window.__release('cmd_login', { err: '' }));
    await page.waitForSelector('[data-testid="error"]');
    assert.equal(await text(page, 'button[type="submit"]'), '登录');
    await context.close();
  });

  test('support line: https chat link opens in the browser; any other link is no button', async () => {
    const cfg = { telegram_url: 'https://t.me/zorv_help', support_email: 'help@zorv.test' };
    const { page, context, calls } = await h.openPage({ path: '/login', answers: { cmd_client_config: cfg } });
    await waitFor(page, () => document.querySelector('[data-testid="support-line"]')?.textContent.includes('help@zorv.test'));
    assert.equal(await text(page, '[data-testid="support-line"]'), '登录不上？联系客服：Telegram·help@zorv.test');
    await page.click('[data-testid="support-line"] button');
    assert.deepEqual(await until(() => calls('plugin:shell|open').then((c) => c.length && c)), [{ path: 'https://t.me/zorv_help' }]);
    await context.close();
    for (const link of ['http://t.me/zorv_help', 'file:///etc/passwd', 'tg://resolve?domain=zorv']) {
      const p = await h.openPage({ path: '/login', answers: { cmd_client_config: { ...cfg, telegram_url: link } } });
      await waitFor(p.page, () => document.querySelector('[data-testid="support-line"]')?.textContent.includes('help@zorv.test'));
      assert.equal(await p.page.$('[data-testid="support-line"] button'), null, link);
      await p.context.close();
    }
  });

  test('a tunnel still up: the notice, the 2-second poll, and the disconnect button', async () => {
    const { page, context, calls, shot } = await h.openPage({
      path: '/login', clock: T0, storage: { 'zorvvpn.auth': record() }, answers: { cmd_is_connected: true, cmd_disconnect: null },
    });
    await page.waitForSelector('[data-testid="vpn-still-connected"]');
    await pauseClock(page);
    const before = (await calls('cmd_is_connected')).length;
    await page.clock.runFor(2000);
    await until(async () => (await calls('cmd_is_connected')).length === before + 1);
    await page.clock.runFor(4000);
    await until(async () => (await calls('cmd_is_connected')).length === before + 3);
    assert.equal((await calls('cmd_is_connected')).length, before + 3);
    assert.equal(await text(page, '[data-testid="vpn-still-connected"] span'), 'VPN 仍在连接中，重新登录不影响使用');
    await shot('web-login-vpn-still-connected-zh');
    await page.evaluate(() => window.__plan('cmd_is_connected', { ok: false }));
    const polled = (await calls('cmd_is_connected')).length;
    await page.click('[data-testid="vpn-still-connected"] button');
    await page.waitForSelector('[data-testid="vpn-still-connected"]', { state: 'detached' });
    assert.deepEqual(await calls('cmd_disconnect'), [{}]);
    // polled once more right after the disconnect, without waiting for the timer
    assert.equal((await calls('cmd_is_connected')).length, polled + 1);
    await context.close();
  });
});

describe('e-mail verification on the login screen', { timeout: 90_000 }, () => {
  const notVerified = cmdError('邮箱尚未验证', 403, 'email_not_verified');

  async function toVerifyStep(lang, plans = {}) {
    const p = await h.openPage({
      path: '/login', lang, clock: T0, storage: { 'zorvvpn.auth': record() },
      plans: { cmd_login: err(notVerified), ...plans },
      answers: { cmd_fetch_user: { id: 7, uuid: 'u-7' } },
    });
    await p.page.waitForSelector('#login-email');
    await pauseClock(p.page);
    await p.page.fill('#login-email', ' new@zorv.test ');
    await p.page.fill('#login-password', 'pw');
    await p.page.click('button[type="submit"]');
    await p.page.waitForSelector('[data-step="verify"]');
    return p;
  }
  const resend = (page) => text(page, '[data-testid="resend-button"]');
  // The cool-down is a chain of one-second timers, each armed after the count
  // was drawn: the clock moves one second at a time and the label follows.
  async function countDown(page, from, L) {
    for (let left = from - 1; left >= 0; left--) {
      await page.clock.runFor(1000);
      const want = left > 0 ? L(`重发验证邮件（${left} 秒后）`, `Resend verification email (in ${left}s)`) : L('重发验证邮件', 'Resend verification email');
      await waitFor(page, (w) => document.querySelector('[data-testid="resend-button"]').textContent === w, want);
      if (left === from - 1 || left === 0) assert.equal(await page.isDisabled('[data-testid="resend-button"]'), left > 0);
    }
  }

  for (const lang of ['zh', 'en']) {
    test(`the step, the 60-second resend cool-down and its failures, in ${lang}`, async () => {
      const L = (zh, en) => (lang === 'zh' ? zh : en);
      const { page, context, calls, shot } = await toVerifyStep(lang, { cmd_resend_verification: ok(null) });
      assert.equal(await page.$('[data-testid="error"]'), null);
      assert.equal(await text(page, 'h1'), L('还差一步', 'One more step'));
      assert.equal(await page.$eval('[data-step="verify"] p', (e) => e.innerText),
        L('new@zorv.test 还没验证。 我们刚又发了一封，把信里的 6 位验证码填到下面就能进。',
          'new@zorv.test is not verified yet. We just sent another email — enter the 6-digit code from it below and you are in.'));
      assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'verify-code');
      assert.equal(await page.getAttribute('[data-testid="verify-code"]', 'placeholder'), L('6 位验证码', '6-digit code'));
      assert.equal(await resend(page), L('重发验证邮件（60 秒后）', 'Resend verification email (in 60s)'));
      assert.equal(await page.isDisabled('[data-testid="resend-button"]'), true);
      await shot(`web-login-verify-${lang}`);
      await countDown(page, 60, L);

      // success: the notice, and the cool-down starts over
      await page.click('[data-testid="resend-button"]');
      await page.waitForSelector('[data-testid="resend-sent"]');
      assert.deepEqual(await page.$$eval('[data-testid="resend-sent"] p', (els) => els.map((e) => e.textContent)),
        L(['已重新发送，请查收（没收到看看垃圾邮件）', '上一封邮件里的验证码 10 分钟内仍然有效。'],
          ['Sent again. Check your inbox (and your spam folder).', 'The code from the previous email still works for 10 minutes.']));
      assert.equal(await resend(page), L('重发验证邮件（60 秒后）', 'Resend verification email (in 60s)'));
      assert.deepEqual(await calls('cmd_resend_verification'), [{ apiBase: API, email: 'new@zorv.test' }]);

      // refused for sending too often (429): server text, cool-down again
      await countDown(page, 60, L);
      await page.evaluate(() => window.__plan('cmd_resend_verification', { err: { code: 'rate_limited', device_limit: null, message: 'Error: 发送太频繁，请稍后再试', status: 429 } }));
      await page.click('[data-testid="resend-button"]');
      await waitFor(page, () => document.querySelector('[data-testid="verify-error"]')?.textContent === '发送太频繁，请稍后再试');
      assert.equal(await page.$('[data-testid="resend-sent"]'), null);
      assert.equal(await resend(page), L('重发验证邮件（60 秒后）', 'Resend verification email (in 60s)'));

      // any other failure: the fall-back text, and the button stays usable
      await countDown(page, 60, L);
      await page.evaluate(() => window.__plan('cmd_resend_verification', { err: { code: null, device_limit: null, message: '', status: null } }));
      await page.click('[data-testid="resend-button"]');
      await waitFor(page, (w) => document.querySelector('[data-testid="verify-error"]')?.textContent === w,
        L('重发失败，请稍后重试', 'Could not resend. Please try again shortly.'));
      assert.equal(await resend(page), L('重发验证邮件', 'Resend verification email'));
      assert.equal(await page.isEnabled('[data-testid="resend-button"]'), true);
      await context.close();
    });

    test(`the code: six digits, its failures, and the sign-in, in ${lang}`, async () => {
      const L = (zh, en) => (lang === 'zh' ? zh : en);
      const { page, context, calls } = await toVerifyStep(lang, { cmd_verify_code: err(cmdError('Error: 验证码错误', 400, 'code_invalid')) });
      await page.fill('[data-testid="verify-code"]', '12345');
      assert.equal(await page.isDisabled('[data-step="verify"] button[type="submit"]'), true);
      await page.click('[data-testid="verify-code"]');
      await page.keyboard.type('x6');
      assert.equal(await page.inputValue('[data-testid="verify-code"]'), '123456');
      assert.equal(await page.isEnabled('[data-step="verify"] button[type="submit"]'), true);
      await page.click('[data-step="verify"] button[type="submit"]');
      await waitFor(page, () => document.querySelector('[data-testid="verify-error"]')?.textContent === '验证码错误');
      assert.equal(await page.inputValue('[data-testid="verify-code"]'), '123456');
      await page.evaluate(() => window.__plan('cmd_verify_code', { err: { code: null, device_limit: null, message: '', status: null } }));
      await page.click('[data-step="verify"] button[type="submit"]');
      await waitFor(page, (w) => document.querySelector('[data-testid="verify-error"]')?.textContent === w,
        L('验证码不对或已过期', 'That code is wrong or has expired'));
      // back to the form keeps what was typed there
      await page.click(`text=${L('← 换个账号登录', '← Use a different account')}`);
      await page.waitForSelector('[data-step="form"]');
      assert.equal(await page.inputValue('#login-email'), 'new@zorv.test');
      assert.equal(await page.inputValue('#login-password'), 'pw');
      await page.click('button[type="submit"]');
      await page.waitForSelector('[data-step="verify"]');
      assert.equal(await page.inputValue('[data-testid="verify-code"]'), '');
      assert.equal(await page.$('[data-testid="verify-error"]'), null);
      await page.evaluate((a) => window.__plan('cmd_verify_code', { ok: a }), loginAnswer(7));
      await page.fill('[data-testid="verify-code"]', '000000');
      await page.click('[data-step="verify"] button[type="submit"]');
      await page.waitForSelector('[data-screen="home"]');
      assert.deepEqual((await calls('cmd_verify_code')).at(-1), { apiBase: API, email: 'new@zorv.test', code: '000000' });
      // the sign-in's fetch, and the home screen's own refresh: both with the new session
      const fetches = await calls('cmd_fetch_user');
      assert.ok(fetches.length >= 1);
      for (const f of fetches) assert.deepEqual(f, { apiBase: API, accessToken: 'at-2' });
      const s = await stored(page);
      assert.equal(s.savedEmail, 'new@zorv.test');
      assert.deepEqual(s.user, { id: 7, uuid: 'u-7' });
      await context.close();
    });
  }
});

describe('an ended session', { timeout: 90_000 }, () => {
  // The device is evicted while the settings screen refreshes the profile;
  // the guard then shows the login screen with the device-limit notice.
  const evictions = [
    [3, '此设备已下线：账号在其他设备登录，超出套餐设备数上限（最多 3 台）。请重新登录，或到设备页管理已登录的设备。',
      "This device was signed out: your account signed in on another device, going over your plan's limit of 3 devices. Sign in again, or manage your devices in Settings."],
    [null, '此设备已下线：账号在其他设备登录，超出套餐设备数上限。请重新登录，或到设备页管理已登录的设备。',
      "This device was signed out: your account signed in on another device, going over your plan's device limit. Sign in again, or manage your devices in Settings."],
  ];
  for (const lang of ['zh', 'en']) {
    for (const [limit, zh, en] of evictions) {
      test(`eviction with the limit ${limit}, in ${lang}; the next sign-in as another account finds no tunnel of the first`, async () => {
        const { page, context, calls, names, shot } = await h.openPage({
          path: '/settings', lang,
          storage: { 'zorvvpn.auth': signedInRecord({ apiBase: API, connectedAt: 5 }, { id: 1, uuid: 'u-1', email: 'a@zorv.test' }) },
          answers: {
            cmd_list_devices: { items: [] }, cmd_lkgc_status: { present: false, key_backend: 'file-0600', error: null },
            cmd_setup_2fa: { otpauth_url: 'otpauth://totp/x?secret=A', secret: 'A' }, cmd_enable_2fa: null,
            cmd_disconnect: null, cmd_is_connected: true, cmd_login: loginAnswer(2),
          },
          plans: { cmd_fetch_user: [err(cmdError('设备已下线', 401, 'DEVICE_EVICTED', limit)), ok({ id: 2, uuid: 'u-2' })] },
        });
        await page.click('[data-testid="panel-2fa"] button');
        await page.fill('[data-testid="totp-code"]', '123456');
        await page.click('[data-testid="twofa-setting"] button.zorv-btn');
        await page.waitForSelector('[data-screen="login"]');
        assert.equal(await text(page, '[data-testid="expiry-notice"]'), lang === 'zh' ? zh : en);
        assert.equal((await calls('cmd_disconnect')).length, 1, 'an eviction takes the tunnel down');
        if (limit === 3) await shot(`web-login-evicted-${lang}`);
        // signing in hides the notice; as another account the tunnel still reported up is taken down first
        await page.fill('#login-email', 'b@zorv.test');
        await page.fill('#login-password', 'pw');
        // from here on the core goes down with a disconnect, as the native side's does:
        // the home screen that follows asks whether a core runs
        await page.evaluate(() => {
          const bridge = window.__ZORV__;
          const invoke = bridge.invoke;
          let down = false;
          bridge.invoke = (cmd, args) => {
            if (cmd === 'cmd_is_connected' && down) {
              window.__calls.push({ cmd, args: {} });
              return Promise.resolve(false);
            }
            if (cmd === 'cmd_disconnect') down = true;
            return invoke(cmd, args);
          };
        });
        await page.click('button[type="submit"]');
        await page.waitForSelector('[data-screen="home"]');
        const order = await names();
        const after = order.slice(order.lastIndexOf('cmd_login'));
        const at = (cmd) => after.indexOf(cmd);
        assert.ok(at('cmd_is_connected') >= 0 && at('cmd_is_connected') < at('cmd_disconnect'), after.join());
        assert.ok(at('cmd_disconnect') < at('cmd_secret_set') && at('cmd_secret_set') < at('cmd_fetch_user'), after.join());
        const s = await stored(page);
        assert.equal(s.connectedAt, null);
        assert.deepEqual(s.user, { id: 2, uuid: 'u-2' });
        await context.close();
      });
    }
  }

  test('submitting the form hides the notice', async () => {
    const { page, context } = await h.openPage({
      path: '/settings',
      storage: { 'zorvvpn.auth': signedInRecord({ apiBase: API }) },
      answers: { cmd_list_devices: { items: [] }, cmd_setup_2fa: { otpauth_url: 'otpauth://x', secret: 'A' }, cmd_enable_2fa: null, cmd_disconnect: null },
      plans: { cmd_fetch_user: err(cmdError('x', 401, 'device_evicted', 2)), cmd_login: hold },
    });
    await page.click('[data-testid="panel-2fa"] button');
    await page.fill('[data-testid="totp-code"]', '123456');
    await page.click('[data-testid="twofa-setting"] button.zorv-btn');
    await page.waitForSelector('[data-testid="expiry-notice"]');
    await page.fill('#login-email', 'a@zorv.test');
    await page.fill('#login-password', 'pw');
    await page.click('button[type="submit"]');
    await page.waitForSelector('[data-testid="expiry-notice"]', { state: 'detached' });
    await context.close();
  });
});

describe('registration', { timeout: 90_000 }, () => {
  for (const lang of ['zh', 'en']) {
    test(`form, code step, failures and the new session, in ${lang}`, async () => {
      const L = (zh, en) => (lang === 'zh' ? zh : en);
      const { page, context, calls, names, shot } = await h.openPage({
        path: '/register', lang, clock: T0,
        storage: { 'zorvvpn.auth': record({ savedEmail: 'kept@zorv.test' }) },
        plans: { cmd_register: err('该邮箱已注册'), cmd_verify_code: err(cmdError('')), cmd_resend_verification: ok(null) },
      });
      await page.waitForSelector('#register-email');
      await pauseClock(page);
      assert.equal(await text(page, 'h1'), L('注册 ZorvVpn', 'Create your ZorvVpn account'));
      assert.equal(await page.$eval('h1 .text-brand-400', (e) => e.textContent), 'Vpn');
      await shot(`web-register-form-${lang}`);
      await page.fill('#register-email', 'new@zorv.test');
      await page.fill('#register-password', '1234567');
      await page.click('button[type="submit"]');
      await new Promise((r) => setTimeout(r, 150));
      assert.equal((await calls('cmd_register')).length, 0, 'seven characters do not pass the form check');
      await page.fill('#register-password', '12345678');
      for (const [failure, shown] of [['该邮箱已注册', '该邮箱已注册'], ['Error: ', L('注册失败，请稍后重试', 'Could not create the account. Please try again shortly.')]]) {
        await page.evaluate((f) => window.__plan('cmd_register', { err: f }), failure);
        await page.click('button[type="submit"]');
        await waitFor(page, (w) => document.querySelector('[data-testid="error"]')?.textContent === w, shown);
      }
      assert.equal(await page.inputValue('#register-email'), 'new@zorv.test');
      // the code step follows whatever the answer says about verification
      await page.evaluate(() => window.__plan('cmd_register', { ok: { user_id: 43, need_email_verified: false } }));
      await page.click('button[type="submit"]');
      await page.waitForSelector('[data-step="code"]');
      assert.deepEqual((await calls('cmd_register')).at(-1), { apiBase: API, email: 'new@zorv.test', password: '12345678' });
      assert.equal(await text(page, 'h1'), L('注册成功', 'Account created'));
      assert.equal(await page.$eval('[data-step="code"] p', (e) => e.innerText),
        L('验证码已发到 new@zorv.test， 填到下面就能直接开始用（记得看垃圾箱）。',
          'Code sent to new@zorv.test. Enter it below and you can start straight away — check your spam folder if it has not arrived.'));
      assert.equal(await text(page, '[data-testid="resend-button"]'), L('重发验证邮件（60 秒后）', 'Resend verification email (in 60s)'));
      await shot(`web-register-code-${lang}`);
      await page.fill('[data-testid="verify-code"]', '00000');
      assert.equal(await page.isDisabled('[data-step="code"] button[type="submit"]'), true);
      await page.fill('[data-testid="verify-code"]', '000000');
      await page.click('[data-step="code"] button[type="submit"]');
      await waitFor(page, (w) => document.querySelector('[data-testid="verify-error"]')?.textContent === w,
        L('验证码不对或已过期', 'That code is wrong or has expired'));
      await page.evaluate((a) => window.__plan('cmd_verify_code', { ok: a }), loginAnswer(43));
      await page.click('[data-step="code"] button[type="submit"]');
      await page.waitForSelector('[data-screen="home"]');
      assert.deepEqual((await calls('cmd_verify_code')).at(-1), { apiBase: API, email: 'new@zorv.test', code: '000000' });
      const s = await stored(page);
      assert.equal(s.accessToken, 'at-2');
      assert.equal(s.user, null);
      assert.equal(s.savedEmail, 'kept@zorv.test');
      // the registration fetches no profile itself; a fetch can only be the home screen's own, once it opened
      const all = await names();
      const since = all.slice(all.lastIndexOf('cmd_verify_code'));
      const fetchAt = since.indexOf('cmd_fetch_user');
      assert.ok(fetchAt === -1 || fetchAt > since.indexOf('cmd_platform'), since.join());
      await context.close();
    });
  }

  test('"verify later" goes to the login screen without a new history entry', async () => {
    const { page, context } = await h.openPage({ path: '/register', answers: { cmd_register: { user_id: 1, need_email_verified: true } } });
    await page.fill('#register-email', 'new@zorv.test');
    await page.fill('#register-password', '12345678');
    const length = await page.evaluate(() => history.length);
    await page.click('button[type="submit"]');
    await page.waitForSelector('[data-step="code"]');
    await page.click('text=稍后再验证，先去登录');
    await page.waitForSelector('[data-screen="login"]');
    assert.equal(await page.evaluate(() => history.length), length);
    await context.close();
  });
});

describe('password reset', { timeout: 60_000 }, () => {
  for (const lang of ['zh', 'en']) {
    test(`form, failures and the sent step, in ${lang}`, async () => {
      const L = (zh, en) => (lang === 'zh' ? zh : en);
      const { page, context, calls, shot } = await h.openPage({
        path: '/login', lang, storage: { 'zorvvpn.auth': record() }, plans: { cmd_request_password_reset: err('Error: 请求过于频繁') },
      });
      await page.click(`text=${L('忘记密码？', 'Forgot password?')}`);
      await page.waitForSelector('[data-screen="forgot"]');
      assert.equal(await text(page, 'h1'), L('找回密码', 'Reset password'));
      await shot(`web-forgot-form-${lang}`);
      await page.fill('#forgot-email', 'a@zorv.test');
      for (const [failure, shown] of [['Error: 请求过于频繁', '请求过于频繁'], ['', L('发送失败，请稍后重试', 'Could not send. Please try again shortly.')]]) {
        await page.evaluate((f) => window.__plan('cmd_request_password_reset', { err: f }), failure);
        await page.click('button[type="submit"]');
        await waitFor(page, (w) => document.querySelector('[data-testid="error"]')?.textContent === w, shown);
      }
      await page.evaluate(() => window.__plan('cmd_request_password_reset', { ok: null }));
      await page.click('button[type="submit"]');
      await page.waitForSelector('[data-step="sent"]');
      assert.deepEqual((await calls('cmd_request_password_reset')).at(-1), { apiBase: API, email: 'a@zorv.test' });
      assert.equal(await text(page, 'h1'), L('重置邮件已发送', 'Reset email sent'));
      assert.equal(await page.$eval('[data-step="sent"] p', (e) => e.innerText),
        L('若 a@zorv.test 是已注册邮箱，重置链接已发到你的邮箱（记得看垃圾箱）。 点邮件里的链接设置新密码，然后回来登录。',
          'If a@zorv.test is a registered address, the reset link is on its way — check your spam folder too. Follow the link to set a new password, then come back and sign in.'));
      await shot(`web-forgot-sent-${lang}`);
      await page.click(`text=${L('返回登录', 'Back to sign-in')}`);
      await page.waitForSelector('[data-screen="login"]');
      await context.close();
    });
  }
});

describe('password field', { timeout: 30_000 }, () => {
  for (const [lang, show, hide] of [['zh', '显示密码', '隐藏密码'], ['en', 'Show password', 'Hide password']]) {
    test(`the eye button, in ${lang}`, async () => {
      const { page, context } = await h.openPage({ path: '/register', lang });
      const eye = '#register-password + button';
      await page.waitForSelector(eye);
      assert.equal(await page.getAttribute('#register-password', 'type'), 'password');
      assert.deepEqual([await page.getAttribute(eye, 'aria-label'), await page.getAttribute(eye, 'title'), await page.getAttribute(eye, 'type')], [show, show, 'button']);
      assert.equal(await page.$(`${eye} line`), null);
      await page.click(eye);
      assert.equal(await page.getAttribute('#register-password', 'type'), 'text');
      assert.deepEqual([await page.getAttribute(eye, 'aria-label'), await page.getAttribute(eye, 'title')], [hide, hide]);
      assert.notEqual(await page.$(`${eye} line`), null, 'a crossed eye while shown');
      await context.close();
    });
  }
});

// While signed out the update notice is a layer fixed over the top of the
// window; each signed-out panel keeps clear of it at whatever height the
// notice takes, and returns to the middle once the notice is gone.
describe('update notice over the signed-out screens', { timeout: 90_000 }, () => {
  const NOTICES = [
    ['the check failed', err('error sending request: operation timed out'), /^⬆️连不上更新服务器/],
    ['a new version with release notes', ok({ rid: 1, version: '0.6.0', currentVersion: '0.5.34', body: '修复登录页\n新线路\n更快的连接' }), /^⬆️新版本 v0\.6\.0 可用/],
  ];
  const measure = (page) => page.evaluate(() => {
    const box = (sel) => {
      const r = document.querySelector(sel)?.getBoundingClientRect();
      return r ? { top: r.top, bottom: r.bottom } : null;
    };
    return { notice: box('[data-testid="update-notice"]'), panel: box('[data-screen] > section.zorv-panel'), height: innerHeight };
  });
  const go = (page, path) => page.evaluate((p) => {
    history.pushState({}, '', p);
    dispatchEvent(new PopStateEvent('popstate'));
  }, path);

  for (const [name, check, heading] of NOTICES) {
    test(`${name}: the panels start below the notice`, async () => {
      const { page, context, shot, errors } = await h.openPage({ path: '/login', plans: { 'plugin:updater|check': check } });
      await page.waitForSelector('[data-testid="update-notice"]');
      assert.match(await text(page, '[data-testid="update-notice"]'), heading);
      for (const size of [{ width: 1200, height: 820 }, { width: 480, height: 820 }]) {
        await page.setViewportSize(size);
        for (const [path, screen] of [['/register', 'register'], ['/forgot', 'forgot'], ['/login', 'login']]) {
          await go(page, path);
          await page.waitForSelector(`[data-screen="${screen}"]`);
          // the room is published after layout; give the observer its turn
          const clear = async () => {
            const b = await measure(page);
            return b.notice && b.panel && b.panel.top >= b.notice.bottom + 8 ? b : null;
          };
          const b = (await until(clear, 3000)) ?? (await measure(page));
          assert.ok(b.notice && b.panel && b.panel.top >= b.notice.bottom + 8, `${path} at ${size.width}: ${JSON.stringify(b)}`);
        }
        if (size.width === 1200 && name === 'the check failed') {
          // the one-line notice and the login panel fit the main window together
          const scroll = await page.$eval('#root', (e) => [e.scrollHeight, e.clientHeight]);
          assert.ok(scroll[0] <= scroll[1], `the login screen scrolls: ${scroll}`);
          await shot('web-login-update-notice-zh');
        }
      }
      await page.setViewportSize({ width: 1200, height: 820 });
      await page.getByRole('button', { name: '稍后', exact: true }).click();
      const centred = async () => {
        const b = await measure(page);
        return !b.notice && Math.abs(b.panel.top - (b.height - b.panel.bottom)) <= 1 ? b : null;
      };
      const b = (await until(centred, 3000)) ?? (await measure(page));
      assert.equal(b.notice, null);
      assert.ok(Math.abs(b.panel.top - (b.height - b.panel.bottom)) <= 1, JSON.stringify(b));
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
