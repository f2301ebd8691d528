import { QRCodeSVG } from 'qrcode.react';
import type { FormEvent } from 'react';
import { useTranslate } from '../i18n/useTranslate';
import { useScreenModel } from '../lib/screenModel';
import { useSession } from '../session/store';
import { Button } from '../ui/Button';
import { ErrorLine, Panel } from './Panel';
import { SETTINGS_TEXT } from './texts';
import { TOTP_LENGTH, twoFactorPanel } from './twoFactor';

function TotpCodeField({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const t = useTranslate();
  return (
    <input
      className="zorv-input w-full rounded-xl px-3.5 py-3 text-center font-mono text-2xl tracking-[0.5em] placeholder:font-sans placeholder:text-base"
      inputMode="numeric"
      autoComplete="one-time-code"
      maxLength={TOTP_LENGTH}
      placeholder={t(SETTINGS_TEXT.totpPlaceholder)}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      data-testid="totp-code"
    />
  );
}

export function TwoFactorPanel() {
  const t = useTranslate();
  const enabled = useSession((s) => s.user?.twofa_enabled === true);
  const [s, twoFactor] = useScreenModel(twoFactorPanel);

  const badge = (
    <span
      className={
        enabled
          ? 'rounded-full bg-emerald-400/15 px-2 py-0.5 text-xs text-emerald-300'
          : 'rounded-full bg-slate-500/15 px-2 py-0.5 text-xs text-slate-400'
      }
      data-testid="twofa-badge"
    >
      {enabled ? t(SETTINGS_TEXT.on) : t(SETTINGS_TEXT.off)}
    </span>
  );

  // Enter in the code field confirms, as the button does (a form's own
  // submission, so a disabled button holds it back too).
  const submitCode = (turnOn: boolean) => (e: FormEvent) => {
    e.preventDefault();
    void twoFactor.confirm(turnOn);
  };

  const codeForm = (turnOn: boolean) => (
    <form onSubmit={submitCode(turnOn)}>
      <div className={turnOn ? 'mt-3' : undefined}>
        <TotpCodeField value={s.code} onChange={twoFactor.typeCode} />
      </div>
      <ErrorLine text={s.error} testId="twofa-error" />
      <div className="mt-3 flex gap-3">
        <Button
          look="well"
          size="block"
          className="text-slate-300 disabled:cursor-not-allowed disabled:opacity-50"
          disabled={s.busy}
          onClick={twoFactor.cancel}
        >
          {t(SETTINGS_TEXT.cancel)}
        </Button>
        <Button look={turnOn ? 'brand' : 'danger'} size="block" type="submit" disabled={!twoFactor.canConfirm()}>
          {s.busy ? t(SETTINGS_TEXT.verifying) : t(turnOn ? SETTINGS_TEXT.confirmEnable : SETTINGS_TEXT.confirmDisable)}
        </Button>
      </div>
    </form>
  );

  return (
    <Panel caption={t(SETTINGS_TEXT.twoFactor)} right={badge} testId="panel-2fa">
      <p className="mb-4 text-xs leading-relaxed text-slate-500">{t(SETTINGS_TEXT.twoFactorExplain)}</p>
      {s.view === 'setting' && s.setup ? (
        <div className="text-center" data-testid="twofa-setting">
          <div className="inline-block rounded-xl bg-white" style={{ padding: 12 }}>
            <QRCodeSVG value={s.setup.otpauth_url} size={160} level="L" data-testid="twofa-qr" />
          </div>
          <p className="mt-3 text-xs text-slate-400">{t(SETTINGS_TEXT.scanLine)}</p>
          <p className="text-xs text-slate-400">{t(SETTINGS_TEXT.manualLine)}</p>
          <div
            className="zorv-well mt-2 select-all break-all px-3 py-2 font-mono text-sm text-slate-100"
            style={{ userSelect: 'all' }}
            data-testid="twofa-secret"
          >
            {s.setup.secret}
          </div>
          <p className="mt-3 text-left text-xs leading-relaxed text-amber-300">{t(SETTINGS_TEXT.keepKeyWarning)}</p>
          {codeForm(true)}
        </div>
      ) : s.view === 'disabling' ? (
        <div data-testid="twofa-disabling">
          <p className="mb-3 text-sm text-slate-300">{t(SETTINGS_TEXT.disablePrompt)}</p>
          {codeForm(false)}
        </div>
      ) : (
        <div>
          {enabled ? (
            <Button
              look="well"
              size="block"
              className="text-red-400 disabled:cursor-not-allowed disabled:opacity-50"
              onClick={twoFactor.startDisabling}
            >
              {t(SETTINGS_TEXT.disable2fa)}
            </Button>
          ) : (
            <Button look="brand" size="block" disabled={s.busy} onClick={() => void twoFactor.startSetup()}>
              {s.busy ? t(SETTINGS_TEXT.pleaseWait) : t(SETTINGS_TEXT.enable2fa)}
            </Button>
          )}
          <ErrorLine text={s.error} testId="twofa-error" />
        </div>
      )}
    </Panel>
  );
}
