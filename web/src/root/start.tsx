// The page's start: the stored state read, then the first render (or the
// take-over of the prerendered screen). main.tsx loads it.
import type { ReactNode } from 'react';
import { createRoot, hydrateRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
// Importing the store creates it and merges the stored record (synchronously).
import { useSession } from '../session/store';
import { startRefreshTokenLoad } from '../session/refreshToken';
import { loadTranslationState } from '../i18n';
import { shownFirstScreen, takeOverFirstScreen } from './firstScreen';
import { pageTree } from './page';
import { preloadHomeScreen } from './PageRoot';

// Signed out, the start's "/" only redirects to the sign-in screen, one more
// pass of the whole tree (and of the engine's first, slowest calls) before
// the screen appears; the address is put there before the first render.
if (!useSession.getState().accessToken && window.location.pathname === '/') {
  window.history.replaceState(window.history.state, '', '/login');
}
void startRefreshTokenLoad();
loadTranslationState();

const container = document.getElementById('root')!;
const browserRouter = (page: ReactNode) => <BrowserRouter>{page}</BrowserRouter>;
const render = () => createRoot(container).render(pageTree(browserRouter));
// The skeleton's script showed the prerendered sign-in screen: it is taken
// over as it stands (hydrated), and what the user did meanwhile is handed on.
if (shownFirstScreen()) {
  let taken = false;
  hydrateRoot(
    container,
    pageTree(browserRouter, () => {
      if (taken) return;
      taken = true;
      queueMicrotask(() => takeOverFirstScreen(container));
    }),
  );
}
// Signed in, the first frame is the home screen, whose code is a chunk of its
// own: it is fetched first, so that frame is not an empty one.
else if (useSession.getState().accessToken) void preloadHomeScreen().then(render);
else render();
