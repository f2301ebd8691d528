// The network check, the support dialog and the privacy report. Their ways in
// sit in the home screen's sidebar (and its global-mode section), which wraps
// them in SupportBar; the dialogs open over the whole window from
// SupportDialogs, placed once at the screen's top level so no panel's
// stacking can cover them.
import type { ReactNode } from 'react';
import { create } from 'zustand';
import { later } from '../lib/later';

// Fetched when first opened, not part of the screen's first frame.
const NetworkCheck = later(() => import('./NetworkCheck').then((m) => m.NetworkCheck));
const PrivacyReport = later(() => import('./PrivacyReport').then((m) => m.PrivacyReport));
const SupportDialog = later(() => import('./SupportDialog').then((m) => m.SupportDialog));

export type SupportOpen = null | 'check' | 'support' | 'privacy';

const useSupportOpen = create<{ open: SupportOpen }>()(() => ({ open: null }));
export const openSupportDialog = (open: Exclude<SupportOpen, null>) => useSupportOpen.setState({ open });
export const closeSupportDialog = () => useSupportOpen.setState({ open: null });

export function SupportBar({ className, children }: { className?: string; children: ReactNode }) {
  return (
    <div className={className} data-testid="support-bar">
      {children}
    </div>
  );
}

export function SupportDialogs({ reconnect }: { reconnect?: () => Promise<boolean> }) {
  const open = useSupportOpen((s) => s.open);
  return (
    <>
      {open === 'check' && <NetworkCheck close={closeSupportDialog} reconnect={reconnect} />}
      {open === 'support' && <SupportDialog close={closeSupportDialog} />}
      {open === 'privacy' && <PrivacyReport close={closeSupportDialog} />}
    </>
  );
}
