import { useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { register, verifyEmailCode } from '../api/commands';
import { useTranslate } from '../i18n/useTranslate';
import { BrandTitle } from '../ui/BrandWord';
import { PasswordField } from '../ui/PasswordField';
import { completeRegistration } from './account';
import { codeDigits, failureText } from './failure';
import { ErrorBox, Field, IconWell, SignedOutLayout, StepIcon, codeInputClass, wellClass, wellInputClass } from './layout';
import { ResendVerification } from './ResendVerification';
import { S } from './texts';

function CodeStep({ email }: { email: string }) {
  const t = useTranslate();
  const navigate = useNavigate();
  const [code, setCode] = useState('');
  const [verifying, setVerifying] = useState(false);
  const [error, setError] = useState<string | undefined>();

  const submit = async (ev: FormEvent) => {
    ev.preventDefault();
    setVerifying(true);
    setError(undefined);
    try {
      const answer = await verifyEmailCode(email.trim(), code.trim());
      await completeRegistration(answer);
      navigate('/', { replace: true });
    } catch (e) {
      setError(failureText(e, S.codeFailed));
      setVerifying(false);
    }
  };

  return (
    <div className="text-center">
      <StepIcon icon="check" />
      <h1 className="mt-5 text-xl font-semibold text-slate-100">{t(S.registered)}</h1>
      <p className="mt-3 text-sm leading-relaxed text-slate-400">
        {t(S.codeSentTo)} <span className="font-medium text-slate-100">{email}</span>
        {t(S.codeSentRest)}
      </p>
      <form className="mt-5 space-y-3" onSubmit={submit}>
        <input
          className={codeInputClass}
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={6}
          autoFocus
          placeholder={t(S.codePlaceholder)}
          value={code}
          onChange={(e) => setCode(codeDigits(e.target.value))}
          data-testid="verify-code"
        />
        {error && (
          <p className="text-sm text-rose-400" role="alert" data-testid="verify-error">
            {error}
          </p>
        )}
        <button type="submit" className="zorv-btn w-full rounded-xl py-2.5 text-sm font-semibold text-white" disabled={code.length !== 6 || verifying}>
          {verifying ? t(S.verifying) : t(S.verifyAndStart)}
        </button>
      </form>
      <ResendVerification email={email} onError={setError} />
      <button type="button" className="mt-5 text-xs text-slate-500 hover:text-slate-300" onClick={() => navigate('/login', { replace: true })}>
        {t(S.verifyLater)}
      </button>
    </div>
  );
}

export function RegisterScreen() {
  const t = useTranslate();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [codeStep, setCodeStep] = useState(false);

  const submit = async (ev: FormEvent) => {
    ev.preventDefault();
    setSubmitting(true);
    setError(undefined);
    try {
      // The code step always follows, whatever the answer says about verification.
      await register(email, password);
      setCodeStep(true);
    } catch (e) {
      setError(failureText(e, S.registerFailed));
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <SignedOutLayout screen="register" step={codeStep ? 'code' : 'form'}>
      {codeStep ? (
        <CodeStep email={email} />
      ) : (
        <>
          <IconWell icon="shield" />
          <h1 className="mt-5 text-center text-2xl font-semibold tracking-tight text-slate-100">
            <BrandTitle text={t(S.registerTitle)} />
          </h1>
          <p className="mt-1.5 text-center text-sm text-slate-400">{t(S.registerSubtitle)}</p>
          <form className="mt-7 space-y-4" onSubmit={submit}>
            <Field caption={t(S.email)} htmlFor="register-email">
              <div className={wellClass}>
                <input id="register-email" className={wellInputClass} type="email" required autoComplete="email"
                  value={email} onChange={(e) => setEmail(e.target.value)} />
              </div>
            </Field>
            <Field caption={t(S.registerPasswordCaption)} htmlFor="register-password">
              <PasswordField id="register-password" value={password} onChange={setPassword} minLength={8} autoComplete="new-password" />
            </Field>
            {error && <ErrorBox text={error} />}
            <button type="submit" className="zorv-btn w-full rounded-xl py-2.5 text-sm font-semibold text-white" disabled={submitting}>
              {submitting ? t(S.submitting) : t(S.signUp)}
            </button>
          </form>
          <p className="mt-5 text-center text-sm text-slate-400">
            {t(S.haveAccount)}{' '}
            <Link className="text-brand-400 hover:text-brand-200" to="/login">
              {t(S.signIn)}
            </Link>
          </p>
        </>
      )}
    </SignedOutLayout>
  );
}
