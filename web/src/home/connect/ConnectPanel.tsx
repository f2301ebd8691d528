// Placeholder until the connect panel lands: the button image for the
// current state only.
import { useEffect, useState } from 'react';
import { platform } from '../../api/commands';
import { errorText } from '../../api/errors';
import { T } from '../../i18n/texts';
import { useTranslate } from '../../i18n/useTranslate';
import { useHome } from '../state';
import connectOff from '../../assets/connect-off.png';
import connectOn from '../../assets/connect-on.png';

function PlatformLine() {
  const [text, setText] = useState('');
  useEffect(() => {
    platform().then((p) => setText(String(p)), (e) => setText(errorText(e)));
  }, []);
  return <p className="text-xs text-slate-500">platform <span id="platform">{text}</span></p>;
}

export function ConnectPanel() {
  const t = useTranslate();
  const connected = useHome((s) => s.connected);
  return (
    <section data-testid="connect-panel">
      <img src={connected ? connectOn : connectOff} width={168} height={168} alt="" />
      <p>{t(connected ? T.connected : T.notConnected)}</p>
      <PlatformLine />
    </section>
  );
}

/** The notice and offline banners at the top of the main column. */
export function ConnectBanners() {
  return null;
}

/** Connect operations the rest of the screen calls (network check, tray). */
export async function reconnectForCheck(): Promise<boolean> {
  return false;
}
