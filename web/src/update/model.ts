// The update notice's state machine, apart from its drawing so that every
// path can be tested without a window.
import { clientIdent, updateVia, type ClientIdent } from '../api/commands';
import {
  downloadBase,
  downloadBases,
  isNewerVersion,
  latestVersion,
  minVersion,
  onClientConfigChange,
} from '../config/clientConfig';
import { errorText } from '../api/errors';
import { translate } from '../i18n';
import { T } from '../i18n/texts';
import type { UpdateRecord, Updater } from './updater';

export type { ClientIdent };

export type NoticeState =
  | { kind: 'idle' }
  | { kind: 'announced'; version: string; url: string }
  | { kind: 'available'; update: UpdateRecord }
  | { kind: 'checkFailed' }
  | { kind: 'downloading'; percent: number }
  | { kind: 'installing' }
  | { kind: 'installed'; version: string | null }
  | { kind: 'error'; message: string };

export const DEFAULT_CHECK_TIMEOUT_MS = 10_000;

// The lead of the updater's answer when this deployment cannot check at all (no
// update key, no endpoints): nothing went over the network, so it is no
// failed check and draws no banner.
export const UPDATER_NOT_CONFIGURED = 'updater not configured: ';

export function isUpdaterUnconfigured(e: unknown): boolean {
  return errorText(e).startsWith(UPDATER_NOT_CONFIGURED);
}

export class UpdateNoticeModel {
  state: NoticeState = { kind: 'idle' };
  dismissed = false;
  ident: ClientIdent | null = null;
  private alive = true;
  private listeners = new Set<() => void>();
  private offConfig: () => void;

  constructor(private updater: Updater) {
    this.offConfig = onClientConfigChange(() => this.onConfigChange());
  }

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  private set(state: NoticeState) {
    if (!this.alive) return;
    this.state = state;
    this.emit();
  }

  private emit() {
    for (const l of [...this.listeners]) l();
  }

  destroy() {
    this.alive = false;
    this.offConfig();
    this.listeners.clear();
  }

  private platform(): string {
    return this.ident?.platform ?? '';
  }

  hint(): { version: string; url: string } | null {
    if (!this.ident) return null;
    const h = latestVersion(this.platform());
    return h && isNewerVersion(h.version, this.ident.version) ? h : null;
  }

  minimum(): string | null {
    return this.ident ? minVersion(this.platform()) : null;
  }

  nag(): boolean {
    const m = this.minimum();
    return m !== null && this.ident !== null && isNewerVersion(m, this.ident.version);
  }

  manualUrl(): string {
    const h = this.ident ? latestVersion(this.platform()) : null;
    if (h) return h.url;
    return downloadBase().replace(/\/+$/, '') + '/download';
  }

  async start(): Promise<void> {
    try {
      this.ident = await clientIdent();
    } catch {
      this.ident = null;
    }
    if (!this.alive) return;
    const h = this.hint();
    if (h && this.state.kind === 'idle') this.set({ kind: 'announced', version: h.version, url: h.url });
    else this.emit();
    try {
      const update = await this.updater.check({
        timeout: this.ident?.update_check_timeout_ms ?? DEFAULT_CHECK_TIMEOUT_MS,
        headers: this.ident ? { [this.ident.header]: this.ident.ident } : undefined,
      });
      if (!this.alive) return;
      if (update) this.set({ kind: 'available', update });
    } catch (e) {
      if (!this.alive) return;
      if (isUpdaterUnconfigured(e)) {
        console.warn('[updater] no check:', errorText(e));
        return;
      }
      console.warn('[updater] check failed:', e);
      if (this.state.kind !== 'announced') this.set({ kind: 'checkFailed' });
    }
  }

  onConfigChange(): void {
    if (!this.alive) return;
    const h = this.hint();
    if (h && (this.state.kind === 'idle' || this.state.kind === 'checkFailed')) {
      this.set({ kind: 'announced', version: h.version, url: h.url });
    } else {
      this.emit();
    }
  }

  async mirrorInstall(afterFailedUpdate?: string): Promise<boolean> {
    const s = this.state;
    const expected = s.kind === 'announced' ? s.version : (afterFailedUpdate ?? (this.nag() ? this.minimum() : null));
    this.set({ kind: 'installing' });
    try {
      const answer = await updateVia(downloadBases());
      if ((answer === null || answer === '') && expected) {
        this.set({ kind: 'error', message: translate(T.updNotOnMirrors, expected) });
        return false;
      }
      this.set({ kind: 'installed', version: answer || null });
      return true;
    } catch (e) {
      this.set({ kind: 'error', message: errorText(e) });
      return false;
    }
  }

  async updaterInstall(): Promise<void> {
    if (this.state.kind !== 'available') return;
    const update = this.state.update;
    let received = 0;
    let total = 0;
    this.set({ kind: 'downloading', percent: 0 });
    try {
      await update.downloadAndInstall((e) => {
        if (e.event === 'Started') total = e.data?.contentLength ?? 0;
        else if (e.event === 'Progress') {
          received += e.data.chunkLength;
          if (total > 0)
            this.set({ kind: 'downloading', percent: Math.min(100, Math.round((received / total) * 100)) });
        } else if (e.event === 'Finished') this.set({ kind: 'installing' });
      });
      await this.updater.restart();
    } catch (e) {
      console.warn('[updater] download failed, trying mirrors:', e);
      await this.mirrorInstall(update.version);
    }
  }

  manualDownload(): void {
    this.updater.openUrl(this.manualUrl()).catch(() => {});
  }

  restart(): void {
    this.updater.restart().catch(() => {});
  }

  dismiss(): void {
    this.dismissed = true;
    this.emit();
  }
}

export type NoticeButton = { label: string; primary: boolean; action: () => void };
export type NoticeView = {
  nagLines: [string, string] | null;
  lines: string[];
  notes?: string;
  percent?: number;
  buttons: NoticeButton[];
} | null;

// What the banner shows for the model's current state; null draws nothing.
export function noticeView(m: UpdateNoticeModel): NoticeView {
  const s = m.state;
  const nag = m.nag();
  if (m.dismissed || (s.kind === 'idle' && !nag)) return null;
  const later = { label: translate(T.updLater), primary: false, action: () => m.dismiss() };
  const manual = { label: translate(T.updManual), primary: false, action: () => m.manualDownload() };
  const mirror = (label: string) => ({ label, primary: true, action: () => void m.mirrorInstall() });
  const showNag = nag && m.ident && ['idle', 'available', 'announced', 'checkFailed'].includes(s.kind);
  const nagLines: [string, string] | null = showNag
    ? [translate(T.updNag, m.ident!.version, m.minimum()), translate(T.updNagHint)]
    : null;
  switch (s.kind) {
    case 'idle':
      return { nagLines, lines: [], buttons: [mirror(translate(T.updNow)), manual, later] };
    case 'available': {
      const head =
        translate(T.updAvailable, s.update.version) +
        (s.update.currentVersion ? ' ' + translate(T.updCurrent, s.update.currentVersion) : '');
      return {
        nagLines,
        lines: [head],
        notes: s.update.body ? s.update.body.split('\n').slice(0, 3).join('\n') : undefined,
        buttons: [{ label: translate(T.updNow), primary: true, action: () => void m.updaterInstall() }, later],
      };
    }
    case 'announced': {
      const head =
        translate(T.updAvailable, s.version) + (m.ident?.version ? ' ' + translate(T.updCurrent, m.ident.version) : '');
      return { nagLines, lines: [head], buttons: [mirror(translate(T.updNow)), manual, later] };
    }
    case 'checkFailed':
      return {
        nagLines,
        lines: [translate(T.updCheckFailed), translate(T.updCheckFailedHint)],
        buttons: [mirror(translate(T.updViaMirror)), later],
      };
    case 'downloading':
      return { nagLines: null, lines: [translate(T.updDownloading)], percent: s.percent, buttons: [] };
    case 'installing':
      return { nagLines: null, lines: [translate(T.updInstalling)], buttons: [] };
    case 'installed':
      return s.version
        ? {
            nagLines: null,
            lines: [translate(T.updInstalled, s.version)],
            buttons: [{ label: translate(T.updRestart), primary: true, action: () => m.restart() }],
          }
        : { nagLines: null, lines: [translate(T.updUpToDate)], buttons: [] };
    case 'error':
      return {
        nagLines: null,
        lines: [
          s.message ? translate(T.updFailedWith, s.message) : translate(T.updFailed),
          translate(T.updManualHint, m.manualUrl()),
        ],
        buttons: [
          { ...manual, primary: true },
          { label: translate(T.updGotIt), primary: false, action: () => m.dismiss() },
        ],
      };
  }
}
