// The sidebar: brand, the user's e-mail, the navigation in groups, and the
// foot with sign-out and the announcements bell.
import type { ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { AnnouncementsPanel } from '../../announcements/AnnouncementsPanel';
import { communityUrl, featureEnabled, supportChatHandle, supportChatUrl } from '../../config/clientConfig';
import { T } from '../../i18n/texts';
import { useTranslate } from '../../i18n/useTranslate';
import { useSession } from '../../session/store';
import { openInBrowser } from '../../signin/browser';
import { SupportBar, openSupportDialog } from '../../support/SupportBar';
import { BrandWord } from '../../ui/BrandWord';
import { PanelScrews } from '../../ui/PanelScrews';
import { openBuyPage, openOperatorPage, signOut } from './links';
import { H } from './texts';

type Item = {
  id: string;
  label: string;
  badge?: string;
  tip?: string;
  current?: boolean;
  testId?: string;
  run?: () => void;
};

function Shield() {
  return (
    <svg
      width="22"
      height="22"
      viewBox="0 0 24 24"
      fill="none"
      stroke="#38bdf8"
      strokeWidth="1.8"
      strokeLinejoin="round"
      aria-hidden
    >
      <path d="M12 2.8 4.5 5.6v6.1c0 4.6 3.1 8.1 7.5 9.5 4.4-1.4 7.5-4.9 7.5-9.5V5.6z" />
    </svg>
  );
}

function NavItem({ item }: { item: Item }) {
  const t = useTranslate();
  // A label and its badge share one line of the 224 px sidebar in both
  // languages ("Become an agent" + "Earn" is the widest), hence the tight gap.
  const base =
    'flex w-full items-center justify-between gap-1.5 rounded-lg px-3 py-[5px] text-left text-sm leading-snug';
  return (
    <button
      type="button"
      className={
        item.current
          ? `${base} bg-brand-500/15 font-medium text-brand-200 ring-1 ring-brand-400/30`
          : `${base} text-slate-300 hover:bg-white/5 hover:text-white`
      }
      aria-current={item.current ? 'page' : undefined}
      title={item.tip}
      data-nav={item.id}
      data-testid={item.testId}
      onClick={item.run}
    >
      <span className="min-w-0 break-words">{t(item.label)}</span>
      {item.badge && (
        <span className="shrink-0 rounded bg-amber-400/15 px-1 py-0.5 text-[10px] font-semibold text-amber-300">
          {t(item.badge)}
        </span>
      )}
    </button>
  );
}

function Group({ label, children }: { label: string; children: ReactNode }) {
  const t = useTranslate();
  return (
    <div className="mb-2.5">
      <div className="zorv-label mb-1 px-3">{t(label)}</div>
      <div className="space-y-0.5">{children}</div>
    </div>
  );
}

export function Sidebar() {
  const t = useTranslate();
  const navigate = useNavigate();
  const email = useSession((s) => s.user?.email);
  const shown = (items: (Item | false)[]) =>
    items.filter((i): i is Item => i !== false).map((i) => <NavItem key={i.id} item={i} />);

  return (
    <aside className="zorv-panel flex w-[224px] min-w-[224px] shrink-0 flex-col p-4" data-testid="sidebar">
      <PanelScrews />
      <div className="flex items-center gap-3 px-1 pt-1">
        <div className="zorv-well flex h-10 w-10 shrink-0 items-center justify-center">
          <Shield />
        </div>
        <div className="text-lg font-semibold tracking-tight text-slate-100">
          <BrandWord />
        </div>
      </div>
      <div className="mt-2 truncate px-1 text-xs text-slate-500" data-testid="sidebar-email">
        {typeof email === 'string' ? email : ''}
      </div>

      <SupportBar className="mt-4 flex min-h-0 flex-1 flex-col">
        <nav className="app-scroll -mx-1 min-h-0 flex-1 overflow-y-auto px-1">
          <Group label={H.groupPanel}>{shown([{ id: 'home', label: H.navHome, current: true }])}</Group>
          <Group label={H.groupPlans}>
            {shown([
              { id: 'buy', label: H.navBuy, run: () => void openBuyPage() },
              featureEnabled('dedicated') && {
                id: 'dedicated',
                label: H.navDedicated,
                badge: H.badgeDedicated,
                run: () => void openBuyPage(true),
              },
              featureEnabled('redeem') && { id: 'redeem', label: H.navRedeem, run: () => openOperatorPage('redeem') },
              featureEnabled('referral') && {
                id: 'invite',
                label: H.navInvite,
                badge: H.badgeInvite,
                run: () => openOperatorPage('invite'),
              },
              featureEnabled('agent') && {
                id: 'agent',
                label: H.navAgent,
                badge: H.badgeAgent,
                run: () => openOperatorPage('agent'),
              },
            ])}
          </Group>
          <Group label={H.groupAccount}>
            {shown([
              { id: 'settings', label: T.accountSettings, testId: 'to-settings', run: () => navigate('/settings') },
            ])}
          </Group>
          <Group label={H.groupTools}>
            {shown([
              { id: 'check', label: H.navCheck, run: () => openSupportDialog('check') },
              { id: 'privacy', label: H.navPrivacy, run: () => openSupportDialog('privacy') },
            ])}
          </Group>
          <Group label={H.groupResources}>
            {shown([
              featureEnabled('nav') && { id: 'nav', label: H.navSiteNav, run: () => openOperatorPage('nav') },
              { id: 'support', label: H.navSupport, run: () => openSupportDialog('support') },
              {
                id: 'chat',
                label: H.navChat,
                tip: t(H.chatTip, supportChatHandle()),
                run: () => openInBrowser(supportChatUrl()),
              },
              {
                id: 'community',
                label: H.navCommunity,
                tip: t(H.communityTip),
                run: () => openInBrowser(communityUrl()),
              },
            ])}
          </Group>
        </nav>

        <div className="mt-2 flex items-center justify-between border-t border-white/5 pt-3">
          <button
            type="button"
            className="rounded-lg px-3 py-1.5 text-sm text-slate-400 hover:bg-white/5 hover:text-rose-300"
            data-testid="sign-out"
            onClick={() => signOut(navigate)}
          >
            {t(H.signOut)}
          </button>
          <AnnouncementsPanel />
        </div>
      </SupportBar>
    </aside>
  );
}
