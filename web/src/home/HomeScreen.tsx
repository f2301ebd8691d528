// The signed-in window at "/": the sidebar and the main column with the
// header, the banners in their fixed order, the connect panel beside the
// account panels, the line list and the two sections; the dialogs lie over
// the whole window.
import { useEffect, useReducer } from 'react';
import { onClientConfigChange } from '../config/clientConfig';
import { useSession } from '../session/store';
import { LineList } from '../lines/LineList';
import { setLineListBuyAction } from '../lines/buy';
import { SupportDialogs, closeSupportDialog } from '../support/SupportBar';
import { CloseDialog } from '../tray/CloseDialog';
import { useHomeCloseRequest } from '../tray/useHomeCloseRequest';
import { UpdateNotice } from '../update/UpdateNotice';
import { PanelScrews } from '../ui/PanelScrews';
import { ConnectBanners, ConnectPanel, reconnectForCheck } from './connect/ConnectPanel';
import { PlanPanel, SpeedPanel } from './frame/AccountPanels';
import { frameBanners } from './frame/account';
import { BuyBanner, StaleProfileLine, VerifyBanner } from './frame/Banners';
import { Header } from './frame/Header';
import { HomeDialogs } from './frame/HomeDialogs';
import { openBuyPage, resetBuyBanner, useBuyBanner } from './frame/links';
import { ConnectionMethodSection, GlobalModeSection } from './frame/Sections';
import { Sidebar } from './frame/Sidebar';
import { closeHomeDialog, useHome } from './state';
import { useHomeRuntime } from './useHomeRuntime';

export function HomeScreen() {
  const close = useHomeCloseRequest();
  useHomeRuntime();
  // Feature switches, links and texts of a new client configuration apply at once.
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => onClientConfigChange(redraw), []);
  useEffect(() => {
    closeHomeDialog();
    closeSupportDialog();
    resetBuyBanner();
    // The line list's buy action is the frame's buy page, with its banner.
    return setLineListBuyAction(() => void openBuyPage());
  }, []);

  const user = useSession((s) => s.user);
  const buyBannerShown = useBuyBanner((s) => s.shown);
  const staleProfile = useHome((s) => s.staleProfile);
  const offline = useHome((s) => s.offline);
  const banners = frameBanners({ buyBannerShown, staleProfile, offline, user });

  return (
    <div className="relative h-full" data-screen="home">
      <div className="zorv-ambient" />
      <div className="relative z-10 mx-auto flex h-full max-w-[1180px] gap-5 overflow-hidden p-5">
        <Sidebar />
        <main
          className="app-scroll flex min-w-0 flex-1 flex-col gap-5 overflow-y-auto pr-1 [&>*]:shrink-0 [&>[data-testid=line-list]]:mt-0 [&>[data-testid=notice-banner]]:mb-0 [&>[data-testid=offline-banner]]:mb-0"
          data-testid="home-main"
        >
          <Header />
          <UpdateNotice />
          {banners.buy && <BuyBanner />}
          <ConnectBanners />
          {banners.stale && <StaleProfileLine />}
          {banners.verify && <VerifyBanner />}
          <div className="grid grid-cols-1 gap-5 md:grid-cols-2">
            <section className="zorv-panel p-5">
              <PanelScrews />
              <ConnectPanel />
            </section>
            <div className="flex flex-col gap-5">
              <SpeedPanel />
              <PlanPanel />
            </div>
          </div>
          <LineList />
          <ConnectionMethodSection />
          <GlobalModeSection />
        </main>
      </div>
      <SupportDialogs reconnect={reconnectForCheck} />
      <HomeDialogs />
      {close.dialogOpen && (
        <CloseDialog
          trayShown={close.trayShown}
          remember={close.remember}
          onRememberChange={close.setRemember}
          onClose={close.closeDialog}
        />
      )}
    </div>
  );
}
