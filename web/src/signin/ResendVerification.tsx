import { useEffect, useRef, useState } from 'react';
import { resendVerification } from '../api/commands';
import { errorStatus } from '../api/errors';
import { useTranslate } from '../i18n/useTranslate';
import { failureText } from './failure';
import { S } from './texts';

export const RESEND_COOLDOWN_S = 60;

type Props = { email: string; onError: (text?: string) => void };

export function ResendVerification({ email, onError }: Props) {
  const t = useTranslate();
  const [left, setLeft] = useState(RESEND_COOLDOWN_S);
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  useEffect(() => {
    if (left <= 0) return;
    const id = setTimeout(() => setLeft((n) => Math.max(0, n - 1)), 1000);
    return () => clearTimeout(id);
  }, [left]);

  const restart = () => setLeft(RESEND_COOLDOWN_S);

  const press = async () => {
    setSending(true);
    setSent(false);
    onError(undefined);
    try {
      await resendVerification(email.trim());
      if (!alive.current) return;
      setSent(true);
      restart();
    } catch (e) {
      if (!alive.current) return;
      onError(failureText(e, S.resendFailed));
      if (errorStatus(e) === 429) restart();
    } finally {
      if (alive.current) setSending(false);
    }
  };

  const label = sending ? t(S.resending) : left > 0 ? t(S.resendIn, left) : t(S.resend);
  return (
    <div className="mt-5 text-center" data-testid="resend">
      <p className="text-xs text-slate-500">{t(S.resendHint)}</p>
      <button
        type="button"
        className="mt-2 text-sm font-medium text-brand-400 hover:text-brand-200 disabled:cursor-not-allowed disabled:text-slate-600"
        disabled={sending || left > 0}
        onClick={press}
        data-testid="resend-button"
      >
        {label}
      </button>
      {sent && (
        <div className="mt-2 space-y-0.5 text-xs text-emerald-400" data-testid="resend-sent">
          <p>{t(S.resentLine1)}</p>
          <p>{t(S.resentLine2)}</p>
        </div>
      )}
    </div>
  );
}
