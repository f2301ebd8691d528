import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { disconnect, isConnected, signIn } from '../api/commands';
import { CODE_EMAIL_NOT_VERIFIED, errorCode } from '../api/errors';
import { onClientConfigChange, supportChatUrl, supportEmail } from '../config/clientConfig';
import { useTranslate } from '../i18n/useTranslate';
import { getSession, useSession } from '../session/store';
import { BrandWord } from '../ui/BrandWord';
import { PasswordField } from '../ui/PasswordField';
import { completeSignIn } from './account';
import { isHttpsUrl, openInBrowser } from './browser';
import { CodeForm } from './CodeForm';
import { codeDigits, failureText } from './failure';
import {
  EmailField,
  ErrorBox,
  Field,
  IconWell,
  SignedOutLayout,
  SubmitButton,
  wellClass,
  wellInputClass,
} from './layout';
import { S } from './texts';

export const CONNECTED_POLL_MS = 2000;

export const signInErrorText = (failure: unknown) => failureText(failure, S.signInFailed);

// What the form's fields make of what is typed into them, by field id. The
// prerendered screen's script applies this same table to what is typed
// before the page is live, so the screen shows then what it shows after.
export const LOGIN_FIELD_RULES = {
  'login-totp': codeDigits,
} as const satisfies Record<string, (typed: string) => string>;

// While the login screen is up: is a tunnel still running from an earlier session?
function useVpnStillConnected(): [boolean, () => void] {
  const [connected, setConnected] = useState(false);
  const alive = useRef(true);
  const poll = useRef(() => {});
  poll.current = () => {
    isConnected().then(
      (v) => alive.current && setConnected(v === true),
      () => alive.current && setConnected(false),
    );
  };
  useEffect(() => {
    alive.current = true;
    poll.current();
    const id = setInterval(() => poll.current(), CONNECTED_POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(id);
    };
  }, []);
  return [connected, () => poll.current()];
}

function StillConnectedNotice({ onDisconnected }: { onDisconnected: () => void }) {
  const t = useTranslate();
  const press = async () => {
    const s = getSession();
    s.setUserInitiatedDisconnect(true);
    s.setConnectedAt(null);
    try {
      await disconnect();
    } catch {
      // the next poll shows whether it is still up
    }
    onDisconnected();
  };
  return (
    <div
      className="mb-4 flex items-center gap-3 rounded-xl border border-emerald-400/25 bg-emerald-400/10 px-3.5 py-2.5 text-sm text-emerald-300"
      data-testid="vpn-still-connected"
    >
      <span className="flex-1">{t(S.vpnStillConnected)}</span>
      <button
        type="button"
        className="shrink-0 rounded-lg bg-emerald-400/15 px-2.5 py-1 text-xs font-medium text-emerald-200 hover:bg-emerald-400/25"
        onClick={press}
      >
        {t(S.disconnectButton)}
      </button>
    </div>
  );
}

function ExpiryNotice() {
  const t = useTranslate();
  const limit = useSession((s) => s.sessionEvictedLimit);
  const text = limit === null ? t(S.sessionExpired) : limit > 0 ? t(S.evictedWithLimit, limit) : t(S.evicted);
  return (
    <div
      className="mb-4 rounded-xl border border-amber-400/30 bg-amber-400/10 px-3.5 py-2.5 text-sm text-amber-200"
      data-testid="expiry-notice"
    >
      {text}
    </div>
  );
}

function SupportLine({ bright }: { bright: boolean }) {
  const t = useTranslate();
  // The address and the chat link follow the client configuration as it arrives.
  const [, redraw] = useState(0);
  useEffect(() => onClientConfigChange(() => redraw((n) => n + 1)), []);
  const chat = supportChatUrl();
  return (
    <p
      className={`mt-6 text-center text-xs ${bright ? 'text-slate-300' : 'text-slate-500'}`}
      data-testid="support-line"
    >
      {t(S.supportLine)}
      <span className="inline-block whitespace-nowrap">
        {isHttpsUrl(chat) && (
          <button
            type="button"
            className="mx-1 font-medium text-brand-400 hover:text-brand-200"
            onClick={() => openInBrowser(chat)}
          >
            Telegram
          </button>
        )}
        <span className="mx-1">·</span>
        <span className="select-text">{supportEmail()}</span>
      </span>
    </p>
  );
}

function VerificationStep({
  email,
  rememberEmail,
  onBack,
}: {
  email: string;
  rememberEmail: boolean;
  onBack: () => void;
}) {
  const t = useTranslate();
  return (
    <div className="text-center">
      <h1 className="text-xl font-semibold text-slate-100">{t(S.verifyHeading)}</h1>
      <p className="mt-3 text-sm leading-relaxed text-slate-400">
        <span className="font-medium text-slate-100">{email}</span> {t(S.verifyExplain)}
      </p>
      <CodeForm
        email={email}
        complete={(answer) => completeSignIn(answer, { email, remember: rememberEmail })}
        submitText={S.verifyAndSignIn}
      />
      <button type="button" className="mt-5 text-xs text-slate-500 hover:text-slate-300" onClick={onBack}>
        {t(S.useOtherAccount)}
      </button>
    </div>
  );
}

export function LoginScreen() {
  const t = useTranslate();
  const navigate = useNavigate();
  const [email, setEmail] = useState(() => getSession().savedEmail);
  const [password, setPassword] = useState('');
  const [totp, setTotp] = useState('');
  const [remember, setRemember] = useState(true);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [verifyStep, setVerifyStep] = useState(false);
  const sessionExpired = useSession((s) => s.sessionExpired);
  const [vpnUp, pollAgain] = useVpnStillConnected();

  const submit = async (ev: FormEvent) => {
    ev.preventDefault();
    setSubmitting(true);
    setError(undefined);
    getSession().dismissSessionExpired();
    try {
      const answer = await signIn(email, password, totp === '' ? undefined : totp);
      await completeSignIn(answer, { email, remember });
      navigate('/', { replace: true });
    } catch (e) {
      if (errorCode(e) === CODE_EMAIL_NOT_VERIFIED) {
        setError(undefined);
        setVerifyStep(true);
      } else {
        setError(signInErrorText(e));
      }
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <SignedOutLayout screen="login" step={verifyStep ? 'verify' : 'form'}>
      {vpnUp && <StillConnectedNotice onDisconnected={pollAgain} />}
      {verifyStep ? (
        <VerificationStep email={email} rememberEmail={remember} onBack={() => setVerifyStep(false)} />
      ) : (
        <>
          <IconWell icon="shield" />
          <h1 className="mt-5 text-center text-2xl font-semibold tracking-tight text-slate-100">
            <BrandWord />
          </h1>
          <p className="mt-1.5 text-center text-sm text-slate-400">{t(S.loginSubtitle)}</p>
          <form className="mt-7 space-y-4" onSubmit={submit}>
            {sessionExpired && !error && <ExpiryNotice />}
            <EmailField id="login-email" value={email} onChange={setEmail} />
            <Field caption={t(S.password)} htmlFor="login-password">
              <PasswordField
                id="login-password"
                value={password}
                onChange={setPassword}
                autoComplete="current-password"
              />
            </Field>
            <Field caption={t(S.totpCaption)} htmlFor="login-totp">
              <div className={wellClass}>
                <input
                  id="login-totp"
                  className={`${wellInputClass} font-mono tracking-[0.3em]`}
                  inputMode="numeric"
                  autoComplete="one-time-code"
                  maxLength={6}
                  pattern="\d{6}"
                  value={totp}
                  onChange={(e) => setTotp(LOGIN_FIELD_RULES['login-totp'](e.target.value))}
                />
              </div>
            </Field>
            <label className="flex cursor-pointer items-center gap-2 text-sm text-slate-400">
              <input
                type="checkbox"
                className="h-4 w-4 accent-sky-400"
                checked={remember}
                onChange={(e) => setRemember(e.target.checked)}
                data-testid="remember"
              />
              {t(S.rememberEmail)}
            </label>
            {error && <ErrorBox text={error} />}
            <SubmitButton busy={submitting} text={t(S.signIn)} busyText={t(S.signingIn)} />
          </form>
          <div className="mt-5 flex justify-between text-sm">
            <Link className="text-brand-400 hover:text-brand-200" to="/register">
              {t(S.toRegister)}
            </Link>
            <Link className="text-slate-400 hover:text-slate-200" to="/forgot">
              {t(S.toForgot)}
            </Link>
          </div>
          <SupportLine bright={!!error} />
        </>
      )}
    </SignedOutLayout>
  );
}
