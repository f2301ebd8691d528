import { shellOpen } from '../api/commands';

// Only https addresses become buttons that open the desktop's browser: a link
// from the server could otherwise hand the shell a file: or custom-scheme URL.
export function isHttpsUrl(url: unknown): url is string {
  if (typeof url !== 'string') return false;
  try {
    return new URL(url).protocol === 'https:';
  } catch {
    return false;
  }
}

// A failure to open is not the user's problem to read about.
export function openInBrowser(url: string): void {
  if (!isHttpsUrl(url)) return;
  shellOpen(url).catch(() => {});
}
