import type { ReactNode } from 'react';
import { useTranslate } from '../i18n/useTranslate';
import { wellClass, wellInputClass } from '../ui/fieldStyles';
import { PanelScrews } from '../ui/PanelScrews';
import { S } from './texts';

// The one layout of the signed-out screens: a centred panel over the ambient
// light, below the update notice when one is shown (the page root publishes
// the room it takes as --notice-space). With a notice the bottom margin
// narrows to the gap under the notice, so that the tallest panel and the
// notice still fit the main window without a scroll bar.
const clearOfNotice = {
  paddingTop: 'max(1.5rem, calc(var(--notice-space, 0px) + 0.75rem))',
  paddingBottom: 'clamp(0.75rem, calc(1.5rem - var(--notice-space, 0px)), 1.5rem)',
};

export function SignedOutLayout({ screen, step, children }: { screen: string; step: string; children: ReactNode }) {
  return (
    <div
      className="relative flex min-h-full items-center justify-center p-6"
      style={clearOfNotice}
      data-screen={screen}
      data-step={step}
    >
      <div className="zorv-ambient" />
      <section className="zorv-panel relative z-10 w-full max-w-[400px]" style={{ padding: 36 }}>
        <PanelScrews />
        {children}
      </section>
    </div>
  );
}

const stroke = { fill: 'none', strokeWidth: 1.7, strokeLinecap: 'round', strokeLinejoin: 'round' } as const;

export function IconWell({ icon }: { icon: 'shield' | 'lock' }) {
  return (
    <div className="zorv-well mx-auto flex items-center justify-center" style={{ width: 64, height: 64 }} aria-hidden>
      <svg width="30" height="30" viewBox="0 0 24 24" stroke="#38bdf8" {...stroke}>
        {icon === 'shield' ? (
          <path d="M12 3l7.5 3v5.5c0 4.6-3.1 8.3-7.5 9.5-4.4-1.2-7.5-4.9-7.5-9.5V6L12 3z" />
        ) : (
          <>
            <rect x="5" y="10.5" width="14" height="10" rx="2" />
            <path d="M8 10.5V7.5a4 4 0 0 1 8 0v3" />
            <circle cx="12" cy="15.5" r="1.3" />
          </>
        )}
      </svg>
    </div>
  );
}

export function StepIcon({ icon }: { icon: 'check' | 'envelope' }) {
  return (
    <div
      className="mx-auto flex h-16 w-16 items-center justify-center rounded-full bg-emerald-400/10 ring-1 ring-emerald-400/30"
      aria-hidden
    >
      <svg width="30" height="30" viewBox="0 0 24 24" stroke="#34d399" {...stroke}>
        {icon === 'check' ? (
          <>
            <circle cx="12" cy="12" r="9" />
            <path d="M8 12.5l2.7 2.7L16 9.8" />
          </>
        ) : (
          <>
            <rect x="3.5" y="6" width="17" height="12" rx="2" />
            <path d="M4 7l8 6 8-6" />
          </>
        )}
      </svg>
    </div>
  );
}

export function Field({ caption, htmlFor, children }: { caption: string; htmlFor: string; children: ReactNode }) {
  return (
    <div>
      <label className="zorv-label mb-1.5 block" htmlFor={htmlFor}>
        {caption}
      </label>
      {children}
    </div>
  );
}

// Red box for a failure; the text is the server's or the screen's, shown as text.
export function ErrorBox({ text, testId = 'error' }: { text: string; testId?: string }) {
  return (
    <div
      className="rounded-xl border border-red-500/30 bg-red-500/10 px-3.5 py-2.5 text-sm text-red-300"
      role="alert"
      data-testid={testId}
    >
      {text}
    </div>
  );
}

// The e-mail address field the signed-out forms open with.
// Each of them opens with the focus in it, so typing starts at once.
export function EmailField({ id, value, onChange }: { id: string; value: string; onChange: (value: string) => void }) {
  const t = useTranslate();
  return (
    <Field caption={t(S.email)} htmlFor={id}>
      <div className={wellClass}>
        <input
          id={id}
          className={wellInputClass}
          type="email"
          required
          autoComplete="email"
          autoFocus
          value={value}
          onChange={(e) => onChange(e.target.value)}
        />
      </div>
    </Field>
  );
}

// A form's full-width submit; `busy` while its request is out.
export function SubmitButton({
  busy,
  disabled = false,
  text,
  busyText,
}: {
  busy: boolean;
  disabled?: boolean;
  text: string;
  busyText: string;
}) {
  return (
    <button
      type="submit"
      className="zorv-btn w-full rounded-xl py-2.5 text-sm font-semibold text-white"
      disabled={disabled || busy}
    >
      {busy ? busyText : text}
    </button>
  );
}

export { wellClass, wellInputClass };
export const codeInputClass =
  'zorv-input w-full rounded-xl px-3.5 py-3 text-center font-mono text-2xl tracking-[0.5em] placeholder:font-sans placeholder:text-base';
