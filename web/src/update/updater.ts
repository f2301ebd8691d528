// The shell's updater, process and browser plug-ins as the update notice uses them.
import { invoke, listen } from '../bridge';

export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface UpdateRecord {
  version: string;
  currentVersion?: string;
  body?: string;
  downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void>;
}

export interface Updater {
  check(options: { timeout: number; headers?: Record<string, string> }): Promise<UpdateRecord | null>;
  restart(): Promise<void>;
  openUrl(url: string): Promise<void>;
}

export const UPDATER_PROGRESS_EVENT = 'updater-progress';

type CheckAnswer = { rid: number; version: string; currentVersion?: string; body?: string } | null;

export const shellUpdater: Updater = {
  async check({ timeout, headers }) {
    const answer = await invoke<CheckAnswer>('plugin:updater|check', {
      timeout,
      headers: headers ? Object.entries(headers) : undefined,
    });
    if (!answer || typeof answer.version !== 'string') return null;
    const rid = answer.rid;
    return {
      version: answer.version,
      currentVersion: typeof answer.currentVersion === 'string' ? answer.currentVersion : undefined,
      body: typeof answer.body === 'string' ? answer.body : undefined,
      async downloadAndInstall(onEvent) {
        // Progress arrives as events while the command runs; listen first.
        const unlisten = await listen<DownloadEvent>(UPDATER_PROGRESS_EVENT, onEvent);
        try {
          await invoke('plugin:updater|download_and_install', { rid });
        } finally {
          unlisten();
        }
      },
    };
  },
  async restart() {
    await invoke('plugin:process|restart');
  },
  async openUrl(url) {
    await invoke('plugin:shell|open', { path: url });
  },
};
