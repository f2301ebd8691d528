// The account's protected traffic, how long it has been protected, and the
// protections in force. Follows the profile in the session store, so a
// profile refresh while it is open updates the figures.
import type { ReactNode } from 'react';
import { useTranslate } from '../i18n/useTranslate';
import { useSession } from '../session/store';
import { Dialog } from '../ui/Dialog';
import { formatTrafficFigure, localDate, protectedDays } from './report';
import { PRIVACY_TEXT } from './texts';

const icon = (path: ReactNode) => (
  <svg
    viewBox="0 0 24 24"
    width="20"
    height="20"
    fill="none"
    stroke="currentColor"
    strokeWidth="1.8"
    strokeLinecap="round"
    strokeLinejoin="round"
    aria-hidden
  >
    {path}
  </svg>
);

const ITEMS: ReadonlyArray<{ icon: ReactNode; title: string; line: string }> = [
  {
    icon: icon(
      <>
        <rect x="5" y="11" width="14" height="9" rx="2" />
        <path d="M8 11V8a4 4 0 0 1 8 0v3" />
      </>,
    ),
    title: PRIVACY_TEXT.itemEncrypted,
    line: PRIVACY_TEXT.itemEncryptedLine,
  },
  {
    icon: icon(
      <>
        <path d="M3 12s3.5-6 9-6 9 6 9 6-3.5 6-9 6-9-6-9-6z" />
        <circle cx="12" cy="12" r="2.5" />
        <path d="M4 4l16 16" />
      </>,
    ),
    title: PRIVACY_TEXT.itemIpHidden,
    line: PRIVACY_TEXT.itemIpHiddenLine,
  },
  {
    icon: icon(
      <>
        <circle cx="12" cy="12" r="8.5" />
        <path d="M6 6l12 12" />
      </>,
    ),
    title: PRIVACY_TEXT.itemBlocking,
    line: PRIVACY_TEXT.itemBlockingLine,
  },
  {
    icon: icon(
      <>
        <path d="M7 3h7l4 4v14H7z" />
        <path d="M14 3v4h4M10 12h5M10 16h5" />
      </>,
    ),
    title: PRIVACY_TEXT.itemNoLogs,
    line: PRIVACY_TEXT.itemNoLogsLine,
  },
  {
    icon: icon(
      <>
        <circle cx="12" cy="12" r="2.5" />
        <circle cx="5" cy="6" r="1.8" />
        <circle cx="19" cy="6" r="1.8" />
        <circle cx="5" cy="18" r="1.8" />
        <circle cx="19" cy="18" r="1.8" />
        <path d="M6.5 7.2l3.6 3.3M17.5 7.2l-3.6 3.3M6.5 16.8l3.6-3.3M17.5 16.8l-3.6-3.3" />
      </>,
    ),
    title: PRIVACY_TEXT.itemDirect,
    line: PRIVACY_TEXT.itemDirectLine,
  },
];

export function PrivacyReport({ close }: { close: () => void }) {
  const t = useTranslate();
  const user = useSession((s) => s.user);
  const [figure, unit] = formatTrafficFigure(user?.used_traffic_bytes ?? 0);
  const days = protectedDays(user?.created_at, Date.now());
  const since = localDate(user?.created_at);

  return (
    <Dialog
      title={t(PRIVACY_TEXT.privacyTitle)}
      closeLabel={t(PRIVACY_TEXT.close)}
      onClose={close}
      onOutside={close}
      testId="privacy-report"
    >
      <div className="mt-4 grid grid-cols-[1fr_auto] gap-3">
        <div
          className="rounded-2xl px-5 py-4 ring-1 ring-brand-500/40"
          style={{ background: 'linear-gradient(150deg, #143A5E, #0E2236)' }}
        >
          <div className="text-xs text-brand-200">{t(PRIVACY_TEXT.encryptedForYou)}</div>
          <div className="mt-1 flex items-baseline gap-1.5">
            <span className="font-mono text-4xl font-semibold text-white" data-testid="traffic-number">
              {figure}
            </span>
            <span className="text-sm text-brand-200" data-testid="traffic-unit">
              {unit}
            </span>
          </div>
        </div>
        <div className="zorv-well flex min-w-[7.5rem] flex-col justify-center px-4 py-3">
          <div className="flex items-baseline">
            <span className="font-mono text-3xl font-semibold text-slate-100" data-testid="days-number">
              {days === null ? '—' : days}
            </span>
            <span className="whitespace-pre text-sm text-slate-400">{t(PRIVACY_TEXT.daysUnit)}</span>
          </div>
          <div className="mt-1 text-xs text-slate-500">{t(PRIVACY_TEXT.protectedCaption)}</div>
        </div>
      </div>

      <h3 className="zorv-label mt-6">{t(PRIVACY_TEXT.turningOn)}</h3>
      <ul className="mt-3 space-y-2">
        {ITEMS.map((item) => (
          <li key={item.title} className="flex gap-3 rounded-xl px-1 py-1.5">
            <span className="mt-0.5 flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-brand-500/15 text-brand-400">
              {item.icon}
            </span>
            <div>
              <div className="text-sm font-medium text-slate-100">{t(item.title)}</div>
              <div className="text-xs leading-relaxed text-slate-400">{t(item.line)}</div>
            </div>
          </li>
        ))}
      </ul>

      {since !== null && (
        <p className="mt-5 text-center text-xs text-slate-500" data-testid="serving-since">
          {t(PRIVACY_TEXT.servingSince, since)}
        </p>
      )}
    </Dialog>
  );
}
