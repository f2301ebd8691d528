import { beforeEach, describe, expect, it } from 'vitest';
import { applyLang } from '../i18n';
import { formatInstant, keyBackendText, rawFailureText, relativeTime, settingsErrorText } from './format';

const NOW = Date.parse('2026-12-16T06:00:00Z');
const ago = (secs: number) => new Date(NOW - secs * 1000).toISOString();

beforeEach(() => applyLang('zh'));

describe('relativeTime', () => {
  it.each([
    [ago(0), '刚刚', 'Just now'],
    [ago(59), '刚刚', 'Just now'],
    [ago(60), '1 分钟前', '1 min ago'],
    [ago(3599), '59 分钟前', '59 min ago'],
    [ago(3600), '1 小时前', '1 h ago'],
    [ago(86399), '23 小时前', '23 h ago'],
    [ago(86400), '1 天前', '1 d ago'],
    [ago(86400 * 40), '40 天前', '40 d ago'],
    [ago(-3600), '刚刚', 'Just now'],
    ['2026-12-16T05:58:00+00:00', '2 分钟前', '2 min ago'],
    ['yesterday', '', ''],
    ['', '', ''],
    [undefined, '', ''],
    [1734328800, '', ''],
  ])('%s reads %s / %s', (when, zh, en) => {
    expect(relativeTime(when, NOW)).toBe(zh);
    applyLang('en');
    expect(relativeTime(when, NOW)).toBe(en);
  });
});

describe('settings failures', () => {
  it.each([
    [null, '—'],
    [0, '—'],
    [undefined, '—'],
    ['1734328800', '—'],
  ])('instant %s shows as %s', (v, out) => {
    expect(formatInstant(v)).toBe(out);
  });

  it('a recorded instant is the locale date of its seconds', () => {
    expect(formatInstant(1734328800)).toBe(new Date(1734328800000).toLocaleString());
  });

  it.each([
    ['Error: 当前密码不对', '当前密码不对', 'Error: 当前密码不对'],
    ['', '操作失败，请稍后重试', ''],
    [{ message: 'Error: no data dir' }, 'no data dir', 'Error: no data dir'],
    ['Command cmd_lkgc_wipe not found', 'Command cmd_lkgc_wipe not found', 'Command cmd_lkgc_wipe not found'],
  ])('%j: settings text %j, offline-data text %j', (e, settings, raw) => {
    expect(settingsErrorText(e)).toBe(settings);
    expect(rawFailureText(e)).toBe(raw);
  });
});

describe('keyBackendText', () => {
  it.each([
    ['file-0600', '本机文件（只有你的系统账户能读）', 'a file on this computer that only your user account can read'],
    ['none', '未保存（找不到用户目录）', 'not saved (no home folder found)'],
    ['tpm', 'tpm', 'tpm'],
    [undefined, '—', '—'],
  ])('%s', (backend, zh, en) => {
    expect(keyBackendText(backend)).toBe(zh);
    applyLang('en');
    expect(keyBackendText(backend)).toBe(en);
  });
});
