// The bell and the ways into the network check, the support dialog and the
// privacy report, along the window's lower left edge where the home screen's
// sidebar ends.
import { useState } from 'react';
import { AnnouncementsPanel } from '../announcements/AnnouncementsPanel';
import { useTranslate } from '../i18n/useTranslate';
import { NetworkCheck } from './NetworkCheck';
import { PrivacyReport } from './PrivacyReport';
import { SupportDialog } from './SupportDialog';
import { S } from './texts';

type Open = null | 'check' | 'support' | 'privacy';

export function SupportBar({ reconnect }: { reconnect?: () => Promise<boolean> }) {
  const t = useTranslate();
  const [open, setOpen] = useState<Open>(null);
  const close = () => setOpen(null);
  const item = 'rounded-lg px-3 py-1.5 text-sm text-slate-300 hover:bg-white/5 hover:text-white';
  return (
    <div className="fixed bottom-4 left-4 z-40 flex items-center gap-1" data-testid="support-bar">
      <AnnouncementsPanel />
      <button type="button" className={item} onClick={() => setOpen('check')}>{t(S.checkTitle)}</button>
      <button type="button" className={item} onClick={() => setOpen('support')}>{t(S.supportTitle)}</button>
      <button type="button" className={item} onClick={() => setOpen('privacy')}>{t(S.privacyTitle)}</button>
      {open === 'check' && <NetworkCheck close={close} reconnect={reconnect} />}
      {open === 'support' && <SupportDialog close={close} />}
      {open === 'privacy' && <PrivacyReport close={close} />}
    </div>
  );
}
