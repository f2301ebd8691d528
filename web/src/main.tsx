import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import './styles.css';
// Importing the store creates it and merges the stored record (synchronously).
import { useSession } from './session/store';
import { startRefreshTokenLoad } from './session/refreshToken';
import { LanguageProvider, loadTranslationState } from './i18n';
import { PageRoot } from './root/PageRoot';

useSession.getState();
void startRefreshTokenLoad();
loadTranslationState();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <LanguageProvider>
      <BrowserRouter>
        <PageRoot />
      </BrowserRouter>
    </LanguageProvider>
  </StrictMode>,
);
