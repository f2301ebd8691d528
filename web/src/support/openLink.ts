import { shellOpen } from '../api/commands';

// Links go to the desktop's default browser through the shell plug-in. Only
// https addresses are handed over (the window's permission set admits no
// other scheme anyway); a refusal or failure to open is ignored.
export function openLink(url: string): void {
  if (typeof url !== 'string' || !url.startsWith('https://')) return;
  shellOpen(url).catch(() => {});
}
