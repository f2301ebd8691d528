// The announcements bell and the list it opens above itself. What it counts
// and keeps is in bell.ts; this is how it looks, and the presses outside that
// close the list.
import { useEffect, useRef } from 'react';
import { useTranslate } from '../i18n/useTranslate';
import { useEscape } from '../lib/useEscape';
import { useScreenModel } from '../lib/screenModel';
import { Button } from '../ui/Button';
import { openLink } from '../support/openLink';
import { announcementsBell, bellView } from './bell';
import { splitLinks } from './links';
import { announcementDate, badgeText, isUnread } from './marks';
import { BELL_TEXT } from './texts';

// Server text as text: plain pieces are never parsed as markup, and only the
// https links found in it become buttons that open the system browser.
export function LinkedText({ text }: { text: string }) {
  return (
    <>
      {splitLinks(text).map((p, i) =>
        p.href ? (
          <button
            key={i}
            type="button"
            className="inline break-all text-brand-400 underline hover:text-[#7ccdff]"
            data-href={p.href}
            onClick={(e) => {
              e.stopPropagation();
              openLink(p.href!);
            }}
          >
            {p.text}
          </button>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </>
  );
}

function Bell() {
  return (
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
      <path d="M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15z" />
      <path d="M10 20.5a2 2 0 0 0 4 0" />
    </svg>
  );
}

export function AnnouncementsPanel() {
  const t = useTranslate();
  const [state, bell] = useScreenModel(announcementsBell, (m) => m.startPolling());
  const { items, open, marks } = state;
  const bellRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  useEscape(open, bell.shut);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (bellRef.current?.contains(target) || listRef.current?.contains(target))) return;
      bell.shut();
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open, bell]);

  const { important, normal, unread, count, tone } = bellView(state);
  const label = count > 0 ? t(BELL_TEXT.unreadCount, count) : t(BELL_TEXT.bell);

  return (
    <div className="relative inline-block" data-testid="announcements">
      <button
        ref={bellRef}
        type="button"
        aria-label={t(BELL_TEXT.bell)}
        title={label}
        className="relative flex h-9 w-9 items-center justify-center rounded-lg text-slate-300 hover:bg-white/5 hover:text-white"
        onClick={bell.toggle}
      >
        <Bell />
        {count > 0 && (
          <span
            className={`absolute -right-1 -top-1 flex h-[18px] min-w-[18px] items-center justify-center rounded-full px-1 text-[10px] font-bold leading-none text-white ${tone === 'rose' ? 'bg-rose-500' : 'bg-brand-500'}`}
            data-testid="badge"
            data-tone={tone}
          >
            {badgeText(count)}
          </span>
        )}
      </button>

      {open && (
        <div
          ref={listRef}
          role="dialog"
          aria-label={t(BELL_TEXT.listLabel)}
          className="app-scroll absolute bottom-full left-0 z-50 mb-2 max-h-[70vh] w-[340px] overflow-y-auto rounded-xl border border-slate-700 bg-slate-900 text-left shadow-2xl"
        >
          <div className="sticky top-0 z-10 flex items-center justify-between border-b border-slate-700/70 bg-slate-900 px-4 py-2.5">
            <span className="text-sm font-semibold">{t(BELL_TEXT.bell)}</span>
            {unread.length > 0 && (
              <Button look="link" size="sm" onClick={bell.markAllRead}>
                {t(BELL_TEXT.markAllRead)}
              </Button>
            )}
          </div>
          {items.length === 0 ? (
            <p className="px-4 py-8 text-center text-sm text-slate-500">{t(BELL_TEXT.empty)}</p>
          ) : (
            <ul className="divide-y divide-slate-800">
              {important.map((a, i) => (
                <li key={`i${i}`} className="bg-rose-500/10 px-4 py-3" data-level="important">
                  <div className="flex items-center gap-2">
                    <span className="shrink-0 rounded bg-rose-500/80 px-1.5 py-0.5 text-[10px] font-semibold text-white">
                      {t(BELL_TEXT.important)}
                    </span>
                    <span className="text-sm font-bold text-slate-100" data-title>
                      {a.title}
                    </span>
                  </div>
                  <p className="mt-1.5 whitespace-pre-line break-words text-xs leading-relaxed text-slate-300">
                    <LinkedText text={a.content} />
                  </p>
                  <div className="mt-1.5 text-[11px] text-slate-500">{announcementDate(a.created_at)}</div>
                </li>
              ))}
              {normal.map((a, i) => {
                const isNew = isUnread(a, marks);
                return (
                  <li
                    key={`n${i}`}
                    className={`px-4 py-3 ${isNew ? '' : 'opacity-60'}`}
                    data-level="normal"
                    data-unread={isNew ? 'true' : 'false'}
                  >
                    <div className="flex items-center gap-2">
                      <span className="h-1.5 w-1.5 shrink-0 rounded-full bg-brand-400" aria-hidden />
                      <span className="text-sm text-slate-100" data-title>
                        {a.title}
                      </span>
                    </div>
                    <p className="mt-1.5 whitespace-pre-line break-words text-xs leading-relaxed text-slate-300">
                      <LinkedText text={a.content} />
                    </p>
                    <div className="mt-1.5 flex items-center justify-between text-[11px] text-slate-500">
                      <span>{announcementDate(a.created_at)}</span>
                      {isNew && typeof a.id === 'number' && (
                        <button
                          type="button"
                          className="text-brand-400 hover:text-[#7ccdff]"
                          onClick={() => bell.mark([a.id as number])}
                        >
                          {t(BELL_TEXT.gotIt)}
                        </button>
                      )}
                    </div>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
