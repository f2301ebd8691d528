// The operator's site pages the frame leads to: the buy pages (system
// browser), the pages shown in the frame dialog, the FAQ's "more" link, and
// sign-out.
import { create } from 'zustand';
import { disconnect, fetchSsoCode } from '../../api/commands';
import { pickSiteBase, siteBase } from '../../config/clientConfig';
import { isEnglish } from '../../i18n';
import { getSession } from '../../session/store';
import { isHttpsUrl, openInBrowser } from '../../signin/browser';
import { openHomeDialog, setHome } from '../state';
import { H } from './texts';

/** The address with the single sign-on code when one can be had, else unchanged. */
export async function withSsoCode(address: string): Promise<string> {
  try {
    const code = await fetchSsoCode();
    return code ? `${address}#sso_code=${code}` : address;
  } catch {
    return address;
  }
}

export const BUY_BANNER_MS = 15_000;

// The banner after a buy page was opened; a second opening restarts its time.
export const useBuyBanner = create<{ shown: boolean }>()(() => ({ shown: false }));
let buyTimer: ReturnType<typeof setTimeout> | undefined;

function showBuyBanner(): void {
  clearTimeout(buyTimer);
  useBuyBanner.setState({ shown: true });
  buyTimer = setTimeout(() => useBuyBanner.setState({ shown: false }), BUY_BANNER_MS);
}

export function resetBuyBanner(): void {
  clearTimeout(buyTimer);
  useBuyBanner.setState({ shown: false });
}

/**
 * The buy page (or the dedicated-line buy page) in the system browser; payment
 * pages may not be embedded. Every failure on the way is ignored.
 */
export async function openBuyPage(dedicated = false): Promise<void> {
  showBuyBanner();
  let base: string;
  try {
    base = await pickSiteBase();
  } catch {
    base = siteBase();
  }
  const address = await withSsoCode(`${base}${dedicated ? '/dashboard/dedicated/buy' : '/dashboard/buy'}`);
  openInBrowser(address);
}

export type OperatorPageKey = 'redeem' | 'invite' | 'agent' | 'nav';
export const OPERATOR_PAGES: Record<OperatorPageKey, { path: string; title: string; feature: string }> = {
  redeem: { path: '/dashboard/redeem', title: H.navRedeem, feature: 'redeem' },
  invite: { path: '/dashboard#invite', title: H.navInvite, feature: 'referral' },
  agent: { path: '/dashboard/agent', title: H.navAgent, feature: 'agent' },
  nav: { path: '/nav', title: H.navSiteNav, feature: 'nav' },
};

export function operatorPage(key: string | null): { address: string; title: string } | null {
  if (key === null || !Object.hasOwn(OPERATOR_PAGES, key)) return null;
  const p = OPERATOR_PAGES[key as OperatorPageKey];
  return { address: `${siteBase()}${p.path}`, title: p.title };
}

/**
 * Opens an operator page in the frame dialog. Only an https address is framed:
 * a site base from the configuration that is anything else is refused.
 */
export function openOperatorPage(key: OperatorPageKey): boolean {
  const page = operatorPage(key);
  if (!page || !isHttpsUrl(page.address)) return false;
  openHomeDialog('operator', key);
  return true;
}

export async function openMoreQuestions(): Promise<void> {
  let base: string;
  try {
    base = await pickSiteBase();
  } catch {
    base = siteBase();
  }
  openInBrowser(`${base.replace(/\/+$/, '')}${isEnglish() ? '/en/faq' : '/faq'}`);
}

/** Ends the session here: the tunnel goes down, the session is forgotten. */
export function signOut(navigate: (to: string, options: { replace: boolean }) => void): void {
  const s = getSession();
  s.setUserInitiatedDisconnect(true);
  disconnect().catch(() => {});
  s.setConnectedAt(null);
  s.setRescueTag(null);
  setHome({ offline: false });
  s.clear();
  navigate('/login', { replace: true });
}
