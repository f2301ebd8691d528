// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge } from '../test/fakeBridge';
import { loadTranslationState } from '../i18n';
import { BUILTIN, mergeClientConfig, resetClientConfig } from '../config/clientConfig';
import { UpdateNoticeModel, noticeView } from './model';
import type { DownloadEvent, UpdateRecord, Updater } from './updater';

const IDENT = {
  ident: 'linux/0.5.34',
  platform: 'linux',
  version: '0.5.34',
  header: 'x-zorv-client',
  update_check_timeout_ms: 10000,
};

function fakeUpdater(
  result: 'none' | 'found' | 'failed' | 'unconfigured',
  install?: (on: (e: DownloadEvent) => void) => Promise<void>,
) {
  const record: UpdateRecord = {
    version: '0.5.40',
    currentVersion: '0.5.34',
    body: 'one\ntwo\nthree\nfour',
    downloadAndInstall: install ?? (async () => {}),
  };
  const u = {
    check: vi.fn(async () => {
      if (result === 'failed') throw 'no manifest';
      if (result === 'unconfigured') throw 'updater not configured: the updater has no public key';
      return result === 'found' ? record : null;
    }),
    restart: vi.fn(async () => {}),
    openUrl: vi.fn(async () => {}),
  } satisfies Updater;
  return u;
}

beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  resetClientConfig();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

const hintNewer = { latest_versions: { linux: { version: 'v0.5.35', url: 'https://dl.example/page' } } };
const nagOn = { min_versions: { linux: '0.6' } };

describe('decision table after start', () => {
  it.each([
    [false, 'none', false, null, false],
    [false, 'none', true, 'idle', true],
    [true, 'none', false, 'announced', false],
    [true, 'none', true, 'announced', true],
    [false, 'found', false, 'available', false],
    [true, 'found', true, 'available', true],
    [false, 'failed', false, 'checkFailed', false],
    [false, 'failed', true, 'checkFailed', true],
    [true, 'failed', false, 'announced', false],
    // a deployment without an update key asked nothing: no network banner
    [false, 'unconfigured', false, null, false],
    [false, 'unconfigured', true, 'idle', true],
    [true, 'unconfigured', false, 'announced', false],
  ] as const)('hint newer %s, check %s, nag %s -> %s', async (hint, check, nag, shown, nagLines) => {
    installBridge({ cmd_client_ident: () => IDENT });
    mergeClientConfig({ ...(hint ? hintNewer : {}), ...(nag ? nagOn : {}) });
    const u = fakeUpdater(check);
    const m = new UpdateNoticeModel(u);
    await m.start();
    const v = noticeView(m);
    if (shown === null) {
      expect(v).toBeNull();
      return;
    }
    expect(m.state.kind).toBe(shown);
    expect(v!.nagLines !== null).toBe(nagLines);
    if (nagLines)
      expect(v!.nagLines).toEqual([
        '当前版本 v0.5.34 过旧，请更新到 v0.6 或以上',
        '旧版本可能无法正常连接，建议立即更新。',
      ]);
    expect(u.check).toHaveBeenCalledWith({ timeout: 10000, headers: { 'x-zorv-client': 'linux/0.5.34' } });
  });

  it('shows the hint with the current version and the three buttons', async () => {
    installBridge({ cmd_client_ident: () => IDENT });
    mergeClientConfig(hintNewer);
    const m = new UpdateNoticeModel(fakeUpdater('none'));
    await m.start();
    const v = noticeView(m)!;
    expect(v.lines).toEqual(['新版本 v0.5.35 可用 (当前 v0.5.34)']);
    expect(v.buttons.map((b) => [b.label, b.primary])).toEqual([
      ['立即更新', true],
      ['手动下载', false],
      ['稍后', false],
    ]);
  });

  it('without an ident: no hint, no nag, default time-out, no header', async () => {
    installBridge({
      cmd_client_ident: () => {
        throw 'x';
      },
    });
    mergeClientConfig({ ...hintNewer, ...nagOn });
    const u = fakeUpdater('none');
    const m = new UpdateNoticeModel(u);
    await m.start();
    expect(noticeView(m)).toBeNull();
    expect(u.check).toHaveBeenCalledWith({ timeout: 10000, headers: undefined });
  });

  it('ignores a plain-http hint and falls back to the download page', async () => {
    installBridge({ cmd_client_ident: () => IDENT });
    mergeClientConfig({
      latest_versions: { linux: { version: '0.5.35', url: 'http://dl.example' } },
      download_base: 'https://d.example//',
    });
    const m = new UpdateNoticeModel(fakeUpdater('none'));
    await m.start();
    expect(noticeView(m)).toBeNull();
    expect(m.manualUrl()).toBe('https://d.example/download');
    expect(BUILTIN.download_base.startsWith('https://')).toBe(true);
  });

  it('a later configuration turns checkFailed into announced, never available', async () => {
    installBridge({ cmd_client_ident: () => IDENT });
    const m1 = new UpdateNoticeModel(fakeUpdater('failed'));
    await m1.start();
    const m2 = new UpdateNoticeModel(fakeUpdater('found'));
    await m2.start();
    mergeClientConfig(hintNewer);
    expect(m1.state.kind).toBe('announced');
    expect(m2.state.kind).toBe('available');
    m1.destroy();
    m2.destroy();
  });

  it('a removed notice drops late answers', async () => {
    let release!: () => void;
    installBridge({ cmd_client_ident: () => IDENT });
    const u = fakeUpdater('found');
    u.check.mockImplementation(() => new Promise((r) => (release = () => r(null))));
    const m = new UpdateNoticeModel(u);
    const started = m.start();
    await flush();
    m.destroy();
    release();
    await started;
    expect(m.state.kind).toBe('idle');
  });
});

describe('installations', () => {
  it.each([
    ['announced, mirrors offer nothing', hintNewer, 'none', null, 'error', '更新失败：更新镜像上暂时还没有 v0.5.35'],
    ['checkFailed without nag, nothing newer', {}, 'failed', null, 'installed', '已经是最新版本'],
    ['checkFailed, mirror installs', {}, 'failed', '0.5.36', 'installed', '新版本 v0.5.36 已装好，重启后生效'],
    ['nag idle, mirrors offer nothing', nagOn, 'none', null, 'error', '更新失败：更新镜像上暂时还没有 v0.6'],
  ])('%s', async (_n, conf, check, answer, kind, line) => {
    const b = installBridge({ cmd_client_ident: () => IDENT, cmd_update_via: () => answer });
    mergeClientConfig(conf);
    const m = new UpdateNoticeModel(fakeUpdater(check as 'none'));
    await m.start();
    await m.mirrorInstall();
    expect(m.state.kind).toBe(kind);
    expect(noticeView(m)!.lines[0]).toBe(line);
    expect(b.named('cmd_update_via')[0].args.bases).toEqual([BUILTIN.download_base, BUILTIN.site_base]);
    const hasRestart = noticeView(m)!.buttons.some((x) => x.label === '立即重启');
    expect(hasRestart).toBe(answer !== null);
  });

  it.each([
    ['没有可用的更新镜像', '更新失败：没有可用的更新镜像'],
    [null, '更新失败'],
    [{}, '更新失败'],
    [{ code: 'x' }, '更新失败'],
    [{ message: '' }, '更新失败'],
    [{ message: '镜像不可用' }, '更新失败：镜像不可用'],
    [new Error('断开'), '更新失败：断开'],
  ])('a mirror failure %s is shown with the manual address', async (failure, line) => {
    installBridge({
      cmd_client_ident: () => IDENT,
      cmd_update_via: () => {
        throw failure;
      },
    });
    const m = new UpdateNoticeModel(fakeUpdater('failed'));
    await m.start();
    await m.mirrorInstall();
    const v = noticeView(m)!;
    expect(v.lines).toEqual([line, `你可以去 ${BUILTIN.download_base}/download 手动下载最新版本。`]);
    expect(v.buttons.map((x) => x.label)).toEqual(['手动下载', '知道了']);
  });

  it('updater install reports progress, installs and restarts', async () => {
    installBridge({ cmd_client_ident: () => IDENT });
    const percents: number[] = [];
    const u = fakeUpdater('found', async (on) => {
      on({ event: 'Started', data: { contentLength: 1000 } });
      on({ event: 'Progress', data: { chunkLength: 333 } });
      on({ event: 'Progress', data: { chunkLength: 1000 } });
      on({ event: 'Finished' });
    });
    const m = new UpdateNoticeModel(u);
    await m.start();
    m.subscribe(() => {
      if (m.state.kind === 'downloading') percents.push(m.state.percent);
    });
    await m.updaterInstall();
    expect(percents).toEqual([0, 33, 100]);
    expect(m.state.kind).toBe('installing');
    expect(u.restart).toHaveBeenCalledTimes(1);
  });

  it('a package without a length keeps the bar at 0', async () => {
    installBridge({ cmd_client_ident: () => IDENT });
    const seen: number[] = [];
    const m = new UpdateNoticeModel(
      fakeUpdater('found', async (on) => {
        on({ event: 'Started', data: {} });
        on({ event: 'Progress', data: { chunkLength: 10 } });
        seen.push((m.state as { percent: number }).percent);
      }),
    );
    await m.start();
    await m.updaterInstall();
    expect(seen).toEqual([0]);
  });

  it('a failed updater download falls back to the mirrors expecting the found version', async () => {
    installBridge({ cmd_client_ident: () => IDENT, cmd_update_via: () => null });
    const m = new UpdateNoticeModel(
      fakeUpdater('found', async () => {
        throw 'signature mismatch';
      }),
    );
    await m.start();
    await m.updaterInstall();
    expect(noticeView(m)!.lines[0]).toBe('更新失败：更新镜像上暂时还没有 v0.5.40');
    expect(console.warn).toHaveBeenCalledWith('[updater] download failed, trying mirrors:', 'signature mismatch');
  });

  it('shows at most three lines of release notes and dismisses with later', async () => {
    installBridge({ cmd_client_ident: () => IDENT });
    const m = new UpdateNoticeModel(fakeUpdater('found'));
    await m.start();
    const v = noticeView(m)!;
    expect(v.notes).toBe('one\ntwo\nthree');
    v.buttons.find((x) => x.label === '稍后')!.action();
    expect(noticeView(m)).toBeNull();
  });
});
