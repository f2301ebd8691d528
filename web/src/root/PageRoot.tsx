import { useEffect, useRef } from 'react';
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router';
import { exitApp, hideToTray } from '../api/commands';
import { loadClientConfig, refreshClientConfig } from '../config/clientConfig';
import { useLang } from '../i18n';
import { later } from '../lib/later';
import { useNativeEvent } from '../lib/useNativeEvent';
import { useSession } from '../session/store';
import { LoginScreen } from '../signin/LoginScreen';
import { TrayBridge } from '../tray/TrayBridge';
import { UpdateNotice } from '../update/UpdateNotice';
import { useNoticeSpace } from './noticeSpace';

// The start-up script carries the sign-in screen, which a first start and
// every signed-out start open on; parsing and running the home screen's code
// as well cost such a start about a fifth of the script's time before the
// first frame. The home screen is a chunk of its own: a signed-in start
// fetches it before the first render (root/start.tsx), a sign-in as soon as the
// session is there, during the profile read that comes before the move to
// home. The screens reached from those two are chunks fetched when first
// opened.
const HomeScreen = later(() => import('../home/HomeScreen').then((m) => m.HomeScreen));
export const preloadHomeScreen = HomeScreen.preload;
const SettingsScreen = later(() => import('../settings/SettingsScreen').then((m) => m.SettingsScreen));
const ForgotPasswordScreen = later(() => import('../signin/ForgotPasswordScreen').then((m) => m.ForgotPasswordScreen));
const RegisterScreen = later(() => import('../signin/RegisterScreen').then((m) => m.RegisterScreen));

export const CONFIG_REFRESH_INTERVAL_MS = 1_800_000;

function RouteGuard({ children }: { children: React.ReactNode }) {
  const accessToken = useSession((s) => s.accessToken);
  return accessToken ? <>{children}</> : <Navigate to="/login" replace />;
}

export function PageRoot() {
  const accessToken = useSession((s) => s.accessToken);
  const apiBase = useSession((s) => s.apiBase);
  const closeAction = useSession((s) => s.closeAction);
  const { lang } = useLang();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const signedIn = !!accessToken;
  const noticeLayer = useRef<HTMLDivElement>(null);
  useNoticeSpace(noticeLayer, !signedIn);

  useEffect(() => {
    loadClientConfig(apiBase).catch(() => {});
  }, [apiBase]);

  useEffect(() => {
    if (signedIn) void preloadHomeScreen();
  }, [signedIn]);

  useEffect(() => {
    const refresh = () => void refreshClientConfig(apiBase).catch(() => {});
    const onVisible = () => {
      if (document.visibilityState === 'visible') refresh();
    };
    window.addEventListener('focus', refresh);
    document.addEventListener('visibilitychange', onVisible);
    const timer = setInterval(refresh, CONFIG_REFRESH_INTERVAL_MS);
    return () => {
      window.removeEventListener('focus', refresh);
      document.removeEventListener('visibilitychange', onVisible);
      clearInterval(timer);
    };
  }, [apiBase]);

  // Signed out: closing the window ends the application.
  useNativeEvent(
    'close-requested',
    !signedIn,
    () => {
      exitApp().catch(() => {});
    },
    [accessToken],
  );

  // Signed in away from home; the home screen answers on "/" itself.
  useNativeEvent(
    'close-requested',
    signedIn && pathname !== '/',
    () => {
      (closeAction === 'exit' ? exitApp() : hideToTray()).catch(() => {});
    },
    [accessToken, pathname, closeAction],
  );

  return (
    <>
      <TrayBridge signedIn={signedIn} lang={lang} onWake={() => navigate('/', { replace: true })} />
      {!signedIn && (
        <div
          ref={noticeLayer}
          className="fixed left-1/2 top-3 z-50 -translate-x-1/2"
          style={{ width: 'min(560px, calc(100vw - 32px))' }}
        >
          <UpdateNotice />
        </div>
      )}
      <Routes>
        <Route path="/login" element={<LoginScreen />} />
        <Route path="/register" element={<RegisterScreen />} />
        <Route path="/forgot" element={<ForgotPasswordScreen />} />
        <Route
          path="/"
          element={
            <RouteGuard>
              <HomeScreen />
            </RouteGuard>
          }
        />
        <Route
          path="/settings"
          element={
            <RouteGuard>
              <SettingsScreen />
            </RouteGuard>
          }
        />
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
    </>
  );
}
