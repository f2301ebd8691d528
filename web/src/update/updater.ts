// The shell's updater, process and browser plug-ins as the update notice uses them.
import { restartApp, shellOpen, updaterCheck, updaterDownloadAndInstall } from '../api/commands';
import { listen } from '../bridge';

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

export const shellUpdater: Updater = {
  async check({ timeout, headers }) {
    const answer = await updaterCheck(timeout, headers ? Object.entries(headers) : undefined);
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
          await updaterDownloadAndInstall(rid);
        } finally {
          unlisten();
        }
      },
    };
  },
  async restart() {
    await restartApp();
  },
  async openUrl(url) {
    await shellOpen(url);
  },
};
