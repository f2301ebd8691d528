// The announcements bell's state: the list as last fetched (asked once a
// minute while the bell is shown), whether it is open, and the dismissals.
// Important announcements always count; normal ones count until dismissed.
import { fetchAnnouncements } from '../api/commands';
import { screenModel, type ScreenModel } from '../lib/screenModel';
import { isUnread, loadReadMarks, readItems, saveReadMarks, type Announcement } from './marks';

export const ANNOUNCEMENT_REFRESH_MS = 60_000;

export interface BellState {
  items: Announcement[];
  open: boolean;
  marks: Set<number>;
}

/** What the bell and its list show, worked out from the state. */
export function bellView({ items, marks }: Pick<BellState, 'items' | 'marks'>) {
  const important = items.filter((a) => a.level === 'important');
  const normal = items.filter((a) => a.level === 'normal');
  const unread = normal.filter((a) => isUnread(a, marks));
  return {
    important,
    normal,
    unread,
    count: important.length + unread.length,
    tone: important.length > 0 ? ('rose' as const) : ('brand' as const),
  };
}

const numericIds = (list: Announcement[]) => list.map((a) => a.id).filter((id): id is number => typeof id === 'number');

export interface BellModel extends ScreenModel<BellState> {
  /** Asks now and then once a minute until the showing ends. */
  startPolling(): void;
  toggle(): void;
  shut(): void;
  /** Dismisses these announcements, kept across restarts. */
  mark(ids: number[]): void;
  markAllRead(): void;
}

export function announcementsBell(): BellModel {
  const m = screenModel<BellState>(() => ({ items: [], open: false, marks: loadReadMarks() }));
  let timer: ReturnType<typeof setInterval> | null = null;
  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const model: BellModel = {
    ...m,
    close() {
      stop();
      m.close();
    },
    startPolling() {
      stop();
      const set = m.setterFor(m.scope());
      // Each answer replaces the list when it arrives; a failure keeps the
      // last list and says nothing.
      const refresh = () =>
        fetchAnnouncements().then(
          (answer) => set({ items: readItems(answer) }),
          () => {},
        );
      void refresh();
      timer = setInterval(refresh, ANNOUNCEMENT_REFRESH_MS);
    },
    toggle: () => m.set({ open: !m.get().open }),
    shut: () => m.set({ open: false }),
    mark(ids) {
      const next = new Set(m.get().marks);
      for (const id of ids) next.add(id);
      saveReadMarks(next);
      m.set({ marks: next });
    },
    markAllRead() {
      model.mark(numericIds(bellView(m.get()).normal));
    },
  };
  return model;
}
