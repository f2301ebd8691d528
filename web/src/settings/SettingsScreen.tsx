// The settings screen: six panels, each with its own model beside it
// (password.ts, twoFactor.ts, devices.ts, localData.ts).
import { useNavigate } from 'react-router';
import { useTranslate } from '../i18n/useTranslate';
import { AccountPanel, LanguagePanel } from './AccountPanels';
import { DevicesPanel } from './DevicesPanel';
import { LocalDataPanel } from './LocalDataPanel';
import { PasswordPanel } from './PasswordPanel';
import { SETTINGS_TEXT } from './texts';
import { TwoFactorPanel } from './TwoFactorPanel';

export function SettingsScreen() {
  const t = useTranslate();
  const navigate = useNavigate();
  return (
    <div className="relative min-h-full" data-screen="settings">
      <div className="zorv-ambient" />
      <div className="relative z-10 mx-auto w-full max-w-[640px]" style={{ padding: '32px 24px' }}>
        <header className="mb-5 flex items-center gap-3">
          <button
            type="button"
            className="zorv-well flex h-9 w-9 items-center justify-center rounded-xl text-slate-300 hover:text-slate-100"
            aria-label={t(SETTINGS_TEXT.back)}
            title={t(SETTINGS_TEXT.back)}
            onClick={() => navigate('/')}
          >
            <svg
              width="18"
              height="18"
              viewBox="0 0 24 24"
              fill="none"
              stroke="currentColor"
              strokeWidth="2"
              strokeLinecap="round"
              strokeLinejoin="round"
              aria-hidden
            >
              <path d="M15 18l-6-6 6-6" />
            </svg>
          </button>
          <h1 className="text-xl font-semibold text-slate-100">{t(SETTINGS_TEXT.title)}</h1>
        </header>
        <div className="flex flex-col" style={{ gap: 20 }}>
          <AccountPanel />
          <LanguagePanel />
          <PasswordPanel />
          <TwoFactorPanel />
          <DevicesPanel />
          <LocalDataPanel />
        </div>
      </div>
    </div>
  );
}
