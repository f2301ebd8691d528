import { useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { register } from '../api/commands';
import { useTranslate } from '../i18n/useTranslate';
import { BrandTitle } from '../ui/BrandWord';
import { PasswordField } from '../ui/PasswordField';
import { completeRegistration } from './account';
import { CodeForm } from './CodeForm';
import { failureText } from './failure';
import { EmailField, ErrorBox, Field, IconWell, SignedOutLayout, StepIcon, SubmitButton } from './layout';
import { S } from './texts';

function CodeStep({ email }: { email: string }) {
  const t = useTranslate();
  const navigate = useNavigate();
  return (
    <div className="text-center">
      <StepIcon icon="check" />
      <h1 className="mt-5 text-xl font-semibold text-slate-100">{t(S.registered)}</h1>
      <p className="mt-3 text-sm leading-relaxed text-slate-400">
        {t(S.codeSentTo)} <span className="font-medium text-slate-100">{email}</span>
        {t(S.codeSentRest)}
      </p>
      <CodeForm email={email} complete={completeRegistration} submitText={S.verifyAndStart} />
      <button
        type="button"
        className="mt-5 text-xs text-slate-500 hover:text-slate-300"
        onClick={() => navigate('/login', { replace: true })}
      >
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
            <EmailField id="register-email" value={email} onChange={setEmail} />
            <Field caption={t(S.registerPasswordCaption)} htmlFor="register-password">
              <PasswordField
                id="register-password"
                value={password}
                onChange={setPassword}
                minLength={8}
                autoComplete="new-password"
              />
            </Field>
            {error && <ErrorBox text={error} />}
            <SubmitButton busy={submitting} text={t(S.signUp)} busyText={t(S.submitting)} />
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
