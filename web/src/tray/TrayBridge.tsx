import { useEffect, useRef } from 'react';
import type { Lang } from '../i18n';
import { setTrayWake, trayBridgeAttach, trayBridgeUpdate } from './tray';

// Mounted once by the page root.
export function TrayBridge({ signedIn, lang, onWake }: { signedIn: boolean; lang: Lang; onWake: () => void }) {
  const wake = useRef(onWake);
  wake.current = onWake;
  useEffect(() => trayBridgeAttach(() => wake.current()), []);
  useEffect(() => setTrayWake(() => wake.current()), [onWake]);
  useEffect(() => trayBridgeUpdate(signedIn), [signedIn, lang]);
  return null;
}
