import { errorText } from '../api/errors';
import { translate } from '../i18n';
import { failureText } from '../signin/failure';
import { SETTINGS_TEXT } from './texts';

// How long ago a device was last seen, from its date-time text.
export function relativeTime(when: unknown, now: number = Date.now()): string {
  if (typeof when !== 'string' || when === '') return '';
  const then = Date.parse(when);
  if (Number.isNaN(then)) return '';
  const secs = Math.max(0, (now - then) / 1000);
  if (secs < 60) return translate(SETTINGS_TEXT.justNow);
  if (secs < 3600) return translate(SETTINGS_TEXT.minutesAgo, Math.floor(secs / 60));
  if (secs < 86400) return translate(SETTINGS_TEXT.hoursAgo, Math.floor(secs / 3600));
  return translate(SETTINGS_TEXT.daysAgo, Math.floor(secs / 86400));
}

// Unix seconds in the web view's own locale; nothing recorded reads as a dash.
export function formatInstant(secs: unknown): string {
  if (typeof secs !== 'number' || !Number.isFinite(secs) || secs === 0) return '—';
  return new Date(secs * 1000).toLocaleString();
}

export const settingsErrorText = (failure: unknown) => failureText(failure, SETTINGS_TEXT.failed);

// The offline-data panel shows its failures exactly as the native side wrote them.
export function rawFailureText(failure: unknown): string {
  return errorText(failure);
}

// Where the local key is kept, in words: the native side names its backend
// ("file-0600", "none"), which means nothing to a person.
export function keyBackendText(backend: unknown): string {
  if (backend === 'file-0600') return translate(SETTINGS_TEXT.keyBackendFile);
  if (backend === 'none') return translate(SETTINGS_TEXT.keyBackendNone);
  return typeof backend === 'string' ? backend : '—';
}
