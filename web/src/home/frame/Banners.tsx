// The frame's own banners: the one after a buy page was opened, the stale
// profile line and the e-mail verification banner.
import { useEffect, useRef, useState } from 'react';
import { resendVerification } from '../../api/commands';
import { useTranslate } from '../../i18n/useTranslate';
import { useSession } from '../../session/store';
import { useHome } from '../state';
import { refreshProfile } from '../useHomeRuntime';
import { H } from './texts';

export function BuyBanner() {
  const t = useTranslate();
  return (
    <div
      className="flex items-center gap-3 rounded-xl border border-brand-500/40 bg-brand-500/10 px-4 py-3 text-sm text-brand-100"
      data-testid="buy-banner"
    >
      <span className="h-2 w-2 shrink-0 animate-pulse rounded-full bg-brand-400" aria-hidden />
      <span>{t(H.buyOpened)}</span>
    </div>
  );
}

export function StaleProfileLine() {
  const t = useTranslate();
  return (
    <p className="px-1 text-xs text-amber-300/80" data-testid="stale-profile">
      {t(H.staleProfile)}
    </p>
  );
}

export const RESEND_SENT_MS = 60_000;
export const RESEND_ERROR_MS = 5_000;
type Resend = 'idle' | 'sending' | 'sent' | 'error';
const RESEND_LABEL: Record<Resend, string> = {
  idle: H.resendIdle,
  sending: H.resendSending,
  sent: H.resendSent,
  error: H.resendError,
};

export function VerifyBanner() {
  const t = useTranslate();
  const email = useSession((s) => s.user?.email);
  const refreshing = useHome((s) => s.refreshing);
  const [resend, setResend] = useState<Resend>('idle');
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      clearTimeout(timer.current);
    };
  }, []);

  const backToIdle = (ms: number) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      if (alive.current) setResend('idle');
    }, ms);
  };
  const press = async () => {
    if (typeof email !== 'string' || email === '') return;
    setResend('sending');
    try {
      await resendVerification(email);
      if (!alive.current) return;
      setResend('sent');
      backToIdle(RESEND_SENT_MS);
    } catch {
      if (!alive.current) return;
      setResend('error');
      backToIdle(RESEND_ERROR_MS);
    }
  };

  const button =
    'rounded-lg border border-amber-400/40 px-3 py-1.5 text-xs font-medium text-amber-200 hover:bg-amber-400/10 disabled:cursor-not-allowed disabled:opacity-60';
  return (
    <div
      className="flex gap-3 rounded-xl border border-amber-400/40 bg-amber-400/10 p-4 text-sm"
      data-testid="verify-banner"
    >
      <div className="text-lg" aria-hidden>
        ⚠️
      </div>
      <div className="min-w-0 flex-1">
        <div className="font-semibold text-amber-200">{t(H.verifyTitle)}</div>
        <p className="mt-1 text-amber-100/80">
          {t(H.verifySentTo)}{' '}
          <span className="break-all font-mono text-amber-100">{typeof email === 'string' ? email : ''}</span>
          {t(H.verifyWhy)}
        </p>
        <div className="mt-3 flex flex-wrap gap-2">
          <button
            type="button"
            className={button}
            disabled={refreshing}
            onClick={() => void refreshProfile(false)}
            data-testid="verify-refresh"
          >
            {t(refreshing ? H.refreshing : H.verifiedRefresh)}
          </button>
          <button
            type="button"
            className={button}
            disabled={resend === 'sending' || resend === 'sent'}
            onClick={() => void press()}
            data-testid="verify-resend"
            data-state={resend}
          >
            {t(RESEND_LABEL[resend])}
          </button>
        </div>
      </div>
    </div>
  );
}
