import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import './styles.css';
// Importing the store creates it and merges the stored record (synchronously).
import { useSession } from './session/store';
import { startRefreshTokenLoad } from './session/refreshToken';
import { LanguageProvider, loadTranslationState } from './i18n';
import { PageRoot, preloadHomeScreen } from './root/PageRoot';

// Signed out, the start's "/" only redirects to the sign-in screen, one more
// pass of the whole tree (and of the engine's first, slowest calls) before
// the screen appears; the address is put there before the first render.
if (!useSession.getState().accessToken && window.location.pathname === '/') {
  window.history.replaceState(window.history.state, '', '/login');
}
void startRefreshTokenLoad();
loadTranslationState();

const render = () =>
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <LanguageProvider>
        <BrowserRouter>
          <PageRoot />
        </BrowserRouter>
      </LanguageProvider>
    </StrictMode>,
  );
// Signed in, the first frame is the home screen, whose code is a chunk of its
// own: it is fetched first, so that frame is not an empty one.
if (useSession.getState().accessToken) void preloadHomeScreen().then(render);
else render();
