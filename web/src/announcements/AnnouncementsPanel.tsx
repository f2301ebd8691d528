// The announcements bell: asks the control plane once a minute, counts what
// needs the user's attention, and opens the list above itself. Important
// announcements always count; normal ones can be dismissed.
import { useEffect, useRef, useState } from 'react';
import { fetchAnnouncements } from '../api/commands';
import { useTranslate } from '../i18n/useTranslate';
import { useEscape } from '../lib/useEscape';
import { openLink } from '../support/openLink';
import { splitLinks } from './links';
import { announcementDate, badgeText, isUnread, loadReadMarks, readItems, saveReadMarks, type Announcement } from './marks';
import { A } from './texts';

export const ANNOUNCEMENT_REFRESH_MS = 60_000;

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
    <svg viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" aria-hidden>
      <path d="M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15z" />
      <path d="M10 20.5a2 2 0 0 0 4 0" />
    </svg>
  );
}

export function AnnouncementsPanel() {
  const t = useTranslate();
  const [items, setItems] = useState<Announcement[]>([]);
  const [open, setOpen] = useState(false);
  const [marks, setMarks] = useState<Set<number>>(() => loadReadMarks());
  const bellRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let alive = true;
    const refresh = () => {
      // Each answer replaces the list when it arrives; a failure keeps the
      // last list and says nothing.
      fetchAnnouncements().then(
        (answer) => {
          if (alive) setItems(readItems(answer));
        },
        () => {},
      );
    };
    refresh();
    const timer = setInterval(refresh, ANNOUNCEMENT_REFRESH_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  useEscape(open, () => setOpen(false));

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (bellRef.current?.contains(target) || listRef.current?.contains(target))) return;
      setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    return () => document.removeEventListener('mousedown', onPress);
  }, [open]);

  const important = items.filter((a) => a.level === 'important');
  const normal = items.filter((a) => a.level === 'normal');
  const unread = normal.filter((a) => isUnread(a, marks));
  const count = important.length + unread.length;

  const mark = (ids: number[]) => {
    setMarks((prev) => {
      const next = new Set(prev);
      for (const id of ids) next.add(id);
      saveReadMarks(next);
      return next;
    });
  };
  const numericIds = (list: Announcement[]) => list.map((a) => a.id).filter((id): id is number => typeof id === 'number');

  const label = count > 0 ? t(A.unreadCount, count) : t(A.bell);

  return (
    <div className="relative inline-block" data-testid="announcements">
      <button
        ref={bellRef}
        type="button"
        aria-label={t(A.bell)}
        title={label}
        className="relative flex h-9 w-9 items-center justify-center rounded-lg text-slate-300 hover:bg-white/5 hover:text-white"
        onClick={() => setOpen((o) => !o)}
      >
        <Bell />
        {count > 0 && (
          <span
            className={`absolute -right-1 -top-1 flex h-[18px] min-w-[18px] items-center justify-center rounded-full px-1 text-[10px] font-bold leading-none text-white ${important.length > 0 ? 'bg-rose-500' : 'bg-brand-500'}`}
            data-testid="badge"
            data-tone={important.length > 0 ? 'rose' : 'brand'}
          >
            {badgeText(count)}
          </span>
        )}
      </button>

      {open && (
        <div
          ref={listRef}
          role="dialog"
          aria-label={t(A.listLabel)}
          className="app-scroll absolute bottom-full left-0 z-50 mb-2 max-h-[70vh] w-[340px] overflow-y-auto rounded-xl border border-slate-700 bg-slate-900 text-left shadow-2xl"
        >
          <div className="sticky top-0 z-10 flex items-center justify-between border-b border-slate-700/70 bg-slate-900 px-4 py-2.5">
            <span className="text-sm font-semibold">{t(A.bell)}</span>
            {unread.length > 0 && (
              <button type="button" className="text-xs text-brand-400 hover:text-[#7ccdff]" onClick={() => mark(numericIds(normal))}>
                {t(A.markAllRead)}
              </button>
            )}
          </div>
          {items.length === 0 ? (
            <p className="px-4 py-8 text-center text-sm text-slate-500">{t(A.empty)}</p>
          ) : (
            <ul className="divide-y divide-slate-800">
              {important.map((a, i) => (
                <li key={`i${i}`} className="bg-rose-500/10 px-4 py-3" data-level="important">
                  <div className="flex items-center gap-2">
                    <span className="shrink-0 rounded bg-rose-500/80 px-1.5 py-0.5 text-[10px] font-semibold text-white">{t(A.important)}</span>
                    <span className="text-sm font-bold text-slate-100" data-title>{a.title}</span>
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
                  <li key={`n${i}`} className={`px-4 py-3 ${isNew ? '' : 'opacity-60'}`} data-level="normal" data-unread={isNew ? 'true' : 'false'}>
                    <div className="flex items-center gap-2">
                      <span className="h-1.5 w-1.5 shrink-0 rounded-full bg-brand-400" aria-hidden />
                      <span className="text-sm text-slate-100" data-title>{a.title}</span>
                    </div>
                    <p className="mt-1.5 whitespace-pre-line break-words text-xs leading-relaxed text-slate-300">
                      <LinkedText text={a.content} />
                    </p>
                    <div className="mt-1.5 flex items-center justify-between text-[11px] text-slate-500">
                      <span>{announcementDate(a.created_at)}</span>
                      {isNew && typeof a.id === 'number' && (
                        <button type="button" className="text-brand-400 hover:text-[#7ccdff]" onClick={() => mark([a.id as number])}>
                          {t(A.gotIt)}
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
