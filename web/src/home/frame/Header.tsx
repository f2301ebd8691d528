// The main column's head: the greeting, the e-mail and the account status chip.
import { useTranslate } from '../../i18n/useTranslate';
import { useSession } from '../../session/store';
import { accountStatus } from './account';
import { H } from './texts';

export function Header() {
  const t = useTranslate();
  const user = useSession((s) => s.user);
  const status = accountStatus(user);
  const email = typeof user?.email === 'string' ? user.email : '';
  return (
    <header className="flex items-end justify-between gap-4" data-testid="home-header">
      <div className="min-w-0">
        <div className="zorv-label">{t(H.welcome)}</div>
        <div className="mt-1 max-w-[420px] truncate text-2xl font-semibold text-slate-100" data-testid="header-email">
          {email}
        </div>
      </div>
      <div
        className="zorv-well flex shrink-0 items-center gap-2 rounded-full px-3.5 py-1.5 text-xs font-medium text-slate-200"
        data-testid="account-status"
        data-status={status.key}
      >
        <span
          className="h-2 w-2 rounded-full"
          style={{ background: status.colour, boxShadow: `0 0 8px ${status.colour}` }}
          data-colour={status.colour}
          aria-hidden
        />
        <span>{status.label}</span>
      </div>
    </header>
  );
}
