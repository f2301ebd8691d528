import { useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { requestPasswordReset } from '../api/commands';
import { useTranslate } from '../i18n/useTranslate';
import { failureText } from './failure';
import { EmailField, ErrorBox, IconWell, SignedOutLayout, StepIcon, SubmitButton } from './layout';
import { S } from './texts';

export function ForgotPasswordScreen() {
  const t = useTranslate();
  const navigate = useNavigate();
  const [email, setEmail] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [sent, setSent] = useState(false);

  const submit = async (ev: FormEvent) => {
    ev.preventDefault();
    setSubmitting(true);
    setError(undefined);
    try {
      await requestPasswordReset(email);
      setSent(true);
    } catch (e) {
      setError(failureText(e, S.resetFailed));
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <SignedOutLayout screen="forgot" step={sent ? 'sent' : 'form'}>
      {sent ? (
        <div className="text-center">
          <StepIcon icon="envelope" />
          <h1 className="mt-5 text-xl font-semibold text-slate-100">{t(S.resetSent)}</h1>
          <p className="mt-3 text-sm leading-relaxed text-slate-400">
            {t(S.resetSentIf)} <span className="font-medium text-slate-100">{email}</span> {t(S.resetSentRest)}
          </p>
          <button
            type="button"
            className="zorv-btn mt-6 w-full rounded-xl py-2.5 text-sm font-semibold text-white"
            onClick={() => navigate('/login', { replace: true })}
          >
            {t(S.backToLogin)}
          </button>
        </div>
      ) : (
        <>
          <IconWell icon="lock" />
          <h1 className="mt-5 text-center text-2xl font-semibold tracking-tight text-slate-100">{t(S.resetTitle)}</h1>
          <p className="mt-1.5 text-center text-sm text-slate-400">{t(S.resetSubtitle)}</p>
          <form className="mt-7 space-y-4" onSubmit={submit}>
            <EmailField id="forgot-email" value={email} onChange={setEmail} />
            {error && <ErrorBox text={error} />}
            <SubmitButton busy={submitting} text={t(S.sendReset)} busyText={t(S.sendingReset)} />
          </form>
          <p className="mt-5 text-center text-sm text-slate-400">
            {t(S.remembered)}{' '}
            <Link className="text-brand-400 hover:text-brand-200" to="/login">
              {t(S.backToLogin)}
            </Link>
          </p>
        </>
      )}
    </SignedOutLayout>
  );
}
