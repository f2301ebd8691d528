// The signed-in window at "/". The frame (sidebar, header, account panels,
// dialogs) is still to come; the pieces below are the ones it places.
import { Link } from 'react-router';
import { T } from '../i18n/texts';
import { useTranslate } from '../i18n/useTranslate';
import { CloseDialog } from '../tray/CloseDialog';
import { useHomeCloseRequest } from '../tray/useHomeCloseRequest';
import { UpdateNotice } from '../update/UpdateNotice';
import { PanelScrews } from '../ui/PanelScrews';
import { SupportBar } from '../support/SupportBar';
import { LineList } from '../lines/LineList';
import { ConnectBanners, ConnectPanel, reconnectForCheck } from './connect/ConnectPanel';
import { useHomeRuntime } from './useHomeRuntime';

export function HomeScreen() {
  const t = useTranslate();
  const close = useHomeCloseRequest();
  useHomeRuntime();
  return (
    <>
      <div className="px-6 pt-4">
        <UpdateNotice />
        <ConnectBanners />
      </div>
      <div className="relative flex min-h-full items-center justify-center p-6" data-screen="home">
        <div className="zorv-ambient" />
        <section className="zorv-panel relative z-10 w-full max-w-md p-8">
          <PanelScrews />
          <ConnectPanel />
          <LineList />
          <Link className="mt-4 inline-block text-sm text-brand-400" to="/settings" data-testid="to-settings">{t(T.accountSettings)}</Link>
        </section>
      </div>
      <SupportBar reconnect={reconnectForCheck} />
      {close.dialogOpen && <CloseDialog remember={close.remember} onRememberChange={close.setRemember} onClose={close.closeDialog} />}
    </>
  );
}
