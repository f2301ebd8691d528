import { useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { verifyEmailCode, type LoginResp } from '../api/commands';
import { useTranslate } from '../i18n/useTranslate';
import { codeDigits, failureText } from './failure';
import { SubmitButton, codeInputClass } from './layout';
import { ResendVerification } from './ResendVerification';
import { S } from './texts';

type Props = {
  email: string;
  // Stores the session the code earned; the home screen opens after it.
  complete: (answer: LoginResp) => Promise<void>;
  submitText: string;
};

// The e-mail code step of the login and of the registration: the six digits,
// the failure, the submit and the resend.
export function CodeForm({ email, complete, submitText }: Props) {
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
      await complete(answer);
      navigate('/', { replace: true });
    } catch (e) {
      setError(failureText(e, S.codeFailed));
      setVerifying(false);
    }
  };

  return (
    <>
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
        <SubmitButton busy={verifying} disabled={code.length !== 6} text={t(submitText)} busyText={t(S.verifying)} />
      </form>
      <ResendVerification email={email} onError={setError} />
    </>
  );
}
