import { QRCodeSVG } from 'qrcode.react';
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import {
  changePassword, disable2fa, enable2fa, fetchProfile, kickDevice, listDevices, lkgcStatus, lkgcWipe, setup2fa,
} from '../api/commands';
import { isPlainObject } from '../lib/storage';
import { useLang } from '../i18n';
import { useTranslate } from '../i18n/useTranslate';
import { getSession, useSession } from '../session/store';
import { codeDigits } from '../signin/failure';
import { S } from '../signin/texts';
import { PanelScrews } from '../ui/PanelScrews';
import { formatInstant, keyBackendText, rawFailureText, relativeTime, settingsErrorText } from './format';
import { ST } from './texts';

// Answers that arrive after the screen was left must not touch it.
function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

function Panel({ caption, right, children, testId }: { caption: string; right?: ReactNode; children: ReactNode; testId: string }) {
  return (
    <section className="zorv-panel" style={{ padding: 24 }} data-testid={testId}>
      <PanelScrews />
      <div className="mb-3 flex items-center justify-between gap-3">
        <h2 className="zorv-label">{caption}</h2>
        {right}
      </div>
      {children}
    </section>
  );
}

function ErrorLine({ text, testId }: { text?: string; testId: string }) {
  if (!text) return null;
  return (
    <div className="mt-3 rounded-xl border border-red-500/30 bg-red-500/10 px-3.5 py-2.5 text-sm text-red-300" role="alert" data-testid={testId}>
      {text}
    </div>
  );
}

const fieldClass = 'zorv-input w-full rounded-xl px-3.5 py-2.5 text-sm';
const wellButton = 'zorv-well w-full rounded-xl py-2.5 text-sm font-semibold disabled:cursor-not-allowed disabled:opacity-50';
const brandButton = 'zorv-btn w-full rounded-xl py-2.5 text-sm font-semibold text-white';

function AccountPanel() {
  const t = useTranslate();
  const email = useSession((s) => s.user?.email);
  return (
    <Panel caption={t(ST.account)} testId="panel-account">
      <p className="text-sm text-slate-400">
        {t(S.email)} <span className="text-slate-100" data-testid="account-email">{typeof email === 'string' && email !== '' ? email : '—'}</span>
      </p>
    </Panel>
  );
}

function LanguagePanel() {
  const t = useTranslate();
  const { lang, setLang } = useLang();
  const choice = (code: 'zh' | 'en', label: string) => (
    <button
      type="button"
      className={
        lang === code
          ? 'flex-1 rounded-xl bg-brand-500/15 py-2.5 text-sm font-semibold text-brand-200 ring-1 ring-brand-400/60'
          : 'zorv-well flex-1 rounded-xl py-2.5 text-sm text-slate-300 hover:text-slate-100'
      }
      aria-pressed={lang === code}
      onClick={() => setLang(code)}
    >
      {label}
    </button>
  );
  return (
    <Panel caption={t(ST.language)} testId="panel-language">
      <p className="-mt-2 mb-3 text-xs text-slate-500">Language</p>
      <div className="flex gap-3">
        {choice('zh', '中文')}
        {choice('en', 'English')}
      </div>
    </Panel>
  );
}

function PasswordPanel() {
  const t = useTranslate();
  const alive = useAlive();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();
  const [done, setDone] = useState(false);

  const submit = async (ev: FormEvent) => {
    ev.preventDefault();
    setError(undefined);
    setDone(false);
    if (next.length < 8) return setError(t(ST.newTooShort));
    if (next !== confirm) return setError(t(ST.mismatch));
    setBusy(true);
    try {
      await changePassword(current, next);
      if (!alive.current) return;
      setDone(true);
      setCurrent('');
      setNext('');
      setConfirm('');
    } catch (e) {
      if (alive.current) setError(settingsErrorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const field = (id: string, caption: string, value: string, set: (v: string) => void, autoComplete: string) => (
    <div>
      <label className="mb-1.5 block text-xs text-slate-400" htmlFor={id}>
        {caption}
      </label>
      <input id={id} className={fieldClass} type="password" autoComplete={autoComplete} value={value} onChange={(e) => set(e.target.value)} />
    </div>
  );

  return (
    <Panel caption={t(ST.changePassword)} testId="panel-password">
      <form className="space-y-3" onSubmit={submit}>
        {field('pw-current', t(ST.currentPassword), current, setCurrent, 'current-password')}
        {field('pw-new', t(ST.newPassword), next, setNext, 'new-password')}
        {field('pw-confirm', t(ST.confirmPassword), confirm, setConfirm, 'new-password')}
        <ErrorLine text={error} testId="password-error" />
        {done && (
          <div className="rounded-xl border border-emerald-400/30 bg-emerald-400/10 px-3.5 py-2.5 text-sm text-emerald-300" data-testid="password-done">
            {t(ST.passwordChanged)}
          </div>
        )}
        <button type="submit" className={brandButton} disabled={busy || current === '' || next === '' || confirm === ''}>
          {busy ? t(S.submitting) : t(ST.changePassword)}
        </button>
      </form>
    </Panel>
  );
}

function TotpCodeField({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const t = useTranslate();
  return (
    <input
      className="zorv-input w-full rounded-xl px-3.5 py-3 text-center font-mono text-2xl tracking-[0.5em] placeholder:font-sans placeholder:text-base"
      inputMode="numeric"
      autoComplete="one-time-code"
      maxLength={6}
      placeholder={t(ST.totpPlaceholder)}
      value={value}
      onChange={(e) => onChange(codeDigits(e.target.value))}
      data-testid="totp-code"
    />
  );
}

type SetupAnswer = { otpauth_url: string; secret: string };
type TwoFactorView = 'idle' | 'setting' | 'disabling';

// After a change of the second factor the badge follows the profile read
// afresh; a failed read leaves it as it was.
async function refreshProfile(): Promise<void> {
  const token = getSession().accessToken;
  try {
    const profile = await fetchProfile();
    if (getSession().accessToken === token) getSession().setUser(profile);
  } catch {
    // badge unchanged
  }
}

function TwoFactorPanel() {
  const t = useTranslate();
  const alive = useAlive();
  const enabled = useSession((s) => s.user?.twofa_enabled === true);
  const [view, setView] = useState<TwoFactorView>('idle');
  const [setup, setSetup] = useState<SetupAnswer | null>(null);
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>();

  const startSetup = async () => {
    setError(undefined);
    setBusy(true);
    try {
      const a = await setup2fa();
      if (!alive.current) return;
      const r = isPlainObject(a) ? a : {};
      setSetup({ otpauth_url: String(r.otpauth_url ?? ''), secret: String(r.secret ?? '') });
      setView('setting');
      setCode('');
    } catch (e) {
      if (alive.current) setError(settingsErrorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const confirm = async (turnOn: boolean) => {
    setError(undefined);
    setBusy(true);
    try {
      await (turnOn ? enable2fa(code) : disable2fa(code));
      await refreshProfile();
      if (!alive.current) return;
      setView('idle');
      setSetup(null);
      setCode('');
    } catch (e) {
      if (alive.current) setError(settingsErrorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const cancel = () => {
    setView('idle');
    setSetup(null);
    setCode('');
    setError(undefined);
  };

  const badge = (
    <span
      className={enabled ? 'rounded-full bg-emerald-400/15 px-2 py-0.5 text-xs text-emerald-300' : 'rounded-full bg-slate-500/15 px-2 py-0.5 text-xs text-slate-400'}
      data-testid="twofa-badge"
    >
      {enabled ? t(ST.on) : t(ST.off)}
    </span>
  );

  // Enter in the code field confirms, as the button does (a form's own
  // submission, so a disabled button holds it back too).
  const submitCode = (turnOn: boolean) => (e: FormEvent) => {
    e.preventDefault();
    void confirm(turnOn);
  };

  const confirmRow = (turnOn: boolean) => (
    <div className="mt-3 flex gap-3">
      <button type="button" className={`${wellButton} text-slate-300`} disabled={busy} onClick={cancel}>
        {t(ST.cancel)}
      </button>
      <button
        type="submit"
        className={turnOn ? brandButton : 'zorv-btn-danger w-full rounded-xl py-2.5 text-sm font-semibold text-white'}
        disabled={busy || code.length !== 6}
      >
        {busy ? t(ST.verifying) : t(turnOn ? ST.confirmEnable : ST.confirmDisable)}
      </button>
    </div>
  );

  return (
    <Panel caption={t(ST.twoFactor)} right={badge} testId="panel-2fa">
      <p className="mb-4 text-xs leading-relaxed text-slate-500">{t(ST.twoFactorExplain)}</p>
      {view === 'setting' && setup ? (
        <div className="text-center" data-testid="twofa-setting">
          <div className="inline-block rounded-xl bg-white" style={{ padding: 12 }}>
            <QRCodeSVG value={setup.otpauth_url} size={160} level="L" data-testid="twofa-qr" />
          </div>
          <p className="mt-3 text-xs text-slate-400">{t(ST.scanLine)}</p>
          <p className="text-xs text-slate-400">{t(ST.manualLine)}</p>
          <div
            className="zorv-well mt-2 select-all break-all px-3 py-2 font-mono text-sm text-slate-100"
            style={{ userSelect: 'all' }}
            data-testid="twofa-secret"
          >
            {setup.secret}
          </div>
          <p className="mt-3 text-left text-xs leading-relaxed text-amber-300">{t(ST.keepKeyWarning)}</p>
          <form onSubmit={submitCode(true)}>
            <div className="mt-3">
              <TotpCodeField value={code} onChange={setCode} />
            </div>
            <ErrorLine text={error} testId="twofa-error" />
            {confirmRow(true)}
          </form>
        </div>
      ) : view === 'disabling' ? (
        <div data-testid="twofa-disabling">
          <p className="mb-3 text-sm text-slate-300">{t(ST.disablePrompt)}</p>
          <form onSubmit={submitCode(false)}>
            <TotpCodeField value={code} onChange={setCode} />
            <ErrorLine text={error} testId="twofa-error" />
            {confirmRow(false)}
          </form>
        </div>
      ) : (
        <div>
          {enabled ? (
            <button
              type="button"
              className={`${wellButton} text-red-400`}
              onClick={() => {
                setView('disabling');
                setCode('');
                setError(undefined);
              }}
            >
              {t(ST.disable2fa)}
            </button>
          ) : (
            <button type="button" className={brandButton} disabled={busy} onClick={startSetup}>
              {busy ? t(ST.pleaseWait) : t(ST.enable2fa)}
            </button>
          )}
          <ErrorLine text={error} testId="twofa-error" />
        </div>
      )}
    </Panel>
  );
}

type Device = {
  device_id: unknown;
  device_name?: unknown;
  platform?: unknown;
  is_active?: unknown;
  last_seen_ip?: unknown;
  last_seen_at?: unknown;
};

const text = (v: unknown) => (typeof v === 'string' ? v : '');

function DeviceRow({ device, removing, onKick }: { device: Device; removing: boolean; onKick: () => void }) {
  const t = useTranslate();
  const platform = text(device.platform);
  const name = text(device.device_name) || platform || t(ST.unknownDevice);
  let detail = platform;
  if (text(device.last_seen_ip) !== '') detail += ' · ' + text(device.last_seen_ip);
  detail += ' · ' + relativeTime(device.last_seen_at);
  return (
    <li className="flex items-center gap-3 py-2.5" data-testid="device-row">
      <span className="zorv-well flex h-8 w-8 shrink-0 items-center justify-center rounded-lg text-sm font-semibold text-slate-300" data-testid="platform-badge">
        {platform === '' ? '?' : platform[0].toUpperCase()}
      </span>
      <div className="min-w-0 flex-1">
        <p className="truncate text-sm text-slate-100">
          <span data-testid="device-name">{name}</span>
          {device.is_active === true && <span className="ml-2 text-xs text-emerald-400">{t(ST.online)}</span>}
        </p>
        <p className="truncate text-xs text-slate-500" data-testid="device-detail">
          {detail}
        </p>
      </div>
      <button
        type="button"
        className="shrink-0 rounded-lg bg-red-500/10 px-2.5 py-1 text-xs font-medium text-red-400 hover:bg-red-500/20 disabled:opacity-50"
        disabled={removing}
        onClick={onKick}
      >
        {removing ? '...' : t(ST.kick)}
      </button>
    </li>
  );
}

function DevicesPanel() {
  const t = useTranslate();
  const alive = useAlive();
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [error, setError] = useState<string | undefined>();
  const [removing, setRemoving] = useState<unknown>(null);

  useEffect(() => {
    setError(undefined);
    listDevices().then(
      (a) => {
        if (!alive.current) return;
        const items = isPlainObject(a) && Array.isArray(a.items) ? a.items : [];
        setDevices(items.filter(isPlainObject) as Device[]);
      },
      (e) => {
        if (!alive.current) return;
        setError(settingsErrorText(e));
        setDevices([]);
      },
    );
  }, [alive]);

  const kick = async (id: unknown) => {
    setRemoving(id);
    setError(undefined);
    try {
      await kickDevice(id as string);
      if (alive.current) setDevices((list) => (list ?? []).filter((d) => d.device_id !== id));
    } catch (e) {
      if (alive.current) setError(settingsErrorText(e));
    } finally {
      if (alive.current) setRemoving(null);
    }
  };

  return (
    <Panel caption={t(ST.devices)} testId="panel-devices">
      <p className="mb-3 text-xs leading-relaxed text-slate-500">{t(ST.devicesExplain)}</p>
      <ErrorLine text={error} testId="devices-error" />
      {devices === null ? (
        <p className="mt-3 text-sm text-slate-500">{t(ST.loading)}</p>
      ) : devices.length === 0 ? (
        <p className="mt-3 text-sm text-slate-500" data-testid="no-devices">
          {t(ST.noDevices)}
        </p>
      ) : (
        <ul className="mt-1 divide-y divide-white/5">
          {devices.map((d) => (
            <DeviceRow key={String(d.device_id)} device={d} removing={removing !== null && removing === d.device_id} onKick={() => kick(d.device_id)} />
          ))}
        </ul>
      )}
    </Panel>
  );
}

type LkgcStatus = {
  present?: unknown;
  node_count?: unknown;
  fetched_at?: unknown;
  last_successful_connection_at?: unknown;
  key_backend?: unknown;
  error?: unknown;
};

function LocalDataPanel() {
  const t = useTranslate();
  const alive = useAlive();
  const uuid = useSession((s) => (typeof s.user?.uuid === 'string' && s.user.uuid !== '' ? s.user.uuid : null));
  const [status, setStatus] = useState<LkgcStatus | null>(null);
  // A status read that failed outright: no status is shown, but the user
  // learns why the panel has nothing to say.
  const [readError, setReadError] = useState<string | undefined>();
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | undefined>();

  const read = async (userUuid: string): Promise<void> => {
    const a = await lkgcStatus(userUuid);
    if (!alive.current) return;
    setStatus(isPlainObject(a) ? (a as LkgcStatus) : null);
    setReadError(undefined);
  };

  useEffect(() => {
    if (!uuid) return;
    read(uuid).catch((e) => {
      if (!alive.current) return;
      setStatus(null);
      setReadError(rawFailureText(e));
    });
  }, [uuid]);

  const wipe = async () => {
    if (!uuid) return;
    if (!window.confirm(t(ST.wipeConfirm))) return;
    setBusy(true);
    setResult(undefined);
    try {
      await lkgcWipe();
      getSession().clearSavedCredentials();
      await read(uuid);
      if (alive.current) setResult(t(ST.wiped));
    } catch (e) {
      if (alive.current) setResult(rawFailureText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const present = status?.present === true;
  const statusError = status && typeof status.error === 'string' && status.error !== '' ? status.error : readError;
  return (
    <Panel caption={t(ST.localData)} testId="panel-local-data">
      <p className="mb-3 text-xs text-slate-500">{t(ST.localDataHint)}</p>
      <p className="text-sm text-slate-300" data-testid="lkgc-line">
        {t(ST.lastGood)}:{' '}
        {present
          ? t(ST.lastGoodLine, status!.node_count, formatInstant(status!.fetched_at), formatInstant(status!.last_successful_connection_at))
          : t(ST.noLastGood)}
      </p>
      {status && (
        <p className="mt-1 text-xs text-slate-500" data-testid="lkgc-key">
          {t(ST.keyStorage, keyBackendText(status.key_backend))}
        </p>
      )}
      {statusError && (
        <p className="mt-1 text-xs text-amber-300" data-testid="lkgc-error">
          {statusError}
        </p>
      )}
      <div className="mt-4 flex items-center gap-3">
        <button
          type="button"
          className="rounded-xl bg-rose-500/10 px-4 py-2 text-sm font-medium text-rose-300 ring-1 ring-rose-400/30 hover:bg-rose-500/20 disabled:cursor-not-allowed disabled:opacity-50"
          disabled={busy}
          onClick={wipe}
        >
          {busy ? t(ST.wiping) : t(ST.wipe)}
        </button>
        {result !== undefined && (
          <span className="text-sm text-slate-300" data-testid="wipe-result">
            {result}
          </span>
        )}
      </div>
    </Panel>
  );
}

export function SettingsScreen() {
  const t = useTranslate();
  const navigate = useNavigate();
  return (
    <div className="relative min-h-full" data-screen="settings">
      <div className="zorv-ambient" />
      <div className="relative z-10 mx-auto w-full max-w-[640px]" style={{ padding: '32px 24px' }}>
        <header className="mb-5 flex items-center gap-3">
          <button
            type="button"
            className="zorv-well flex h-9 w-9 items-center justify-center rounded-xl text-slate-300 hover:text-slate-100"
            aria-label={t(ST.back)}
            title={t(ST.back)}
            onClick={() => navigate('/')}
          >
            <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden>
              <path d="M15 18l-6-6 6-6" />
            </svg>
          </button>
          <h1 className="text-xl font-semibold text-slate-100">{t(ST.title)}</h1>
        </header>
        <div className="flex flex-col" style={{ gap: 20 }}>
          <AccountPanel />
          <LanguagePanel />
          <PasswordPanel />
          <TwoFactorPanel />
          <DevicesPanel />
          <LocalDataPanel />
        </div>
      </div>
    </div>
  );
}
