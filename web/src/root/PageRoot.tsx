import { useEffect, useRef } from 'react';
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router';
import { exitApp, hideToTray } from '../api/commands';
import { loadClientConfig, refreshClientConfig } from '../config/clientConfig';
import { useLang } from '../i18n';
import { later } from '../lib/later';
import { useNativeEvent } from '../lib/useNativeEvent';
import { useSession } from '../session/store';
import { HomeScreen } from '../home/HomeScreen';
import { LoginScreen } from '../signin/LoginScreen';
import { TrayBridge } from '../tray/TrayBridge';
import { UpdateNotice } from '../update/UpdateNotice';
import { useNoticeSpace } from './noticeSpace';

// A start opens on sign-in or home, so those two come with the start-up
// script: fetched as chunks of their own they waited on the app's main
// thread, which is busiest just then (about 0.1-0.3 s). The screens reached
// from them are chunks fetched when first opened.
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
