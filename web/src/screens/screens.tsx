// Minimal home screen: shows the platform the shell reports and the way to
// the settings. The real home screen replaces it.
import { useEffect, useState } from 'react';
import { Link } from 'react-router';
import { platform } from '../api/commands';
import { errorText } from '../api/errors';
import { T } from '../i18n/texts';
import { useTranslate } from '../i18n/useTranslate';
import { CloseDialog } from '../tray/CloseDialog';
import { useHomeCloseRequest } from '../tray/useHomeCloseRequest';
import { UpdateNotice } from '../update/UpdateNotice';
import { PanelScrews } from '../ui/PanelScrews';
import { SupportBar } from '../support/SupportBar';
import { useSession } from '../session/store';
import connectOff from '../assets/connect-off.png';
import connectOn from '../assets/connect-on.png';

function PlatformLine() {
  const [text, setText] = useState('');
  useEffect(() => {
    platform().then((p) => setText(String(p)), (e) => setText(errorText(e)));
  }, []);
  return (
    <p className="mt-6 text-xs text-slate-500">
      <span className="zorv-label">platform </span>
      <span id="platform">{text}</span>
    </p>
  );
}

function Shell({ screen, title, children }: { screen: string; title: string; children?: React.ReactNode }) {
  return (
    <div className="relative flex min-h-full items-center justify-center p-6" data-screen={screen}>
      <div className="zorv-ambient" />
      <section className="zorv-panel relative z-10 w-full max-w-md p-8">
        <PanelScrews />
        <h1 className="text-xl font-semibold">ZorvVpn · {title}</h1>
        {children}
        <PlatformLine />
      </section>
    </div>
  );
}

export function HomeScreen() {
  const t = useTranslate();
  const connectedAt = useSession((s) => s.connectedAt);
  const close = useHomeCloseRequest();
  return (
    <>
      <div className="px-6 pt-4">
        <UpdateNotice />
      </div>
      <Shell screen="home" title={t(connectedAt ? T.connected : T.notConnected)}>
        <img className="mx-auto mt-6" src={connectedAt ? connectOn : connectOff} width={168} height={168} alt="" style={{ filter: 'drop-shadow(0 16px 28px rgba(0,0,0,.5))' }} />
        <Link className="mt-4 inline-block text-sm text-brand-400" to="/settings" data-testid="to-settings">{t(T.accountSettings)}</Link>
      </Shell>
      <SupportBar />
      {close.dialogOpen && <CloseDialog remember={close.remember} onRememberChange={close.setRemember} onClose={close.closeDialog} />}
    </>
  );
}
