// Which normal announcements the user has dismissed, kept across restarts.
// Marks are only ever added, never removed.
import { readItem, writeItem } from '../lib/storage';
import { parseInstant } from '../support/report';

export const READ_MARKS_KEY = 'zorvvpn.announce.read';

export function loadReadMarks(): Set<number> {
  const raw = readItem(READ_MARKS_KEY);
  if (raw === null) return new Set();
  try {
    const v: unknown = JSON.parse(raw);
    return Array.isArray(v) ? new Set(v.filter((x): x is number => typeof x === 'number')) : new Set();
  } catch {
    return new Set();
  }
}

// The ids in the order they were marked; a failed write is ignored.
export function saveReadMarks(marks: Set<number>): void {
  writeItem(READ_MARKS_KEY, JSON.stringify([...marks]));
}

export type Level = 'important' | 'normal';
export type Announcement = { id: unknown; level: Level; title: string; content: string; created_at: unknown };

// The answer's items that can be shown: objects of a known level. Texts are
// taken as they are (never as markup); a missing one reads as empty.
export function readItems(answer: unknown): Announcement[] {
  const items = typeof answer === 'object' && answer !== null ? (answer as { items?: unknown }).items : undefined;
  if (!Array.isArray(items)) return [];
  const out: Announcement[] = [];
  for (const it of items) {
    if (typeof it !== 'object' || it === null || Array.isArray(it)) continue;
    const a = it as Record<string, unknown>;
    if (a.level !== 'important' && a.level !== 'normal') continue;
    out.push({
      id: a.id,
      level: a.level,
      title: typeof a.title === 'string' ? a.title : '',
      content: typeof a.content === 'string' ? a.content : '',
      created_at: a.created_at,
    });
  }
  return out;
}

export function isUnread(a: Announcement, marks: Set<number>): boolean {
  return a.level === 'normal' && !(typeof a.id === 'number' && marks.has(a.id));
}

export function badgeText(count: number): string {
  return count > 9 ? '9+' : String(count);
}

// Two-digit month, day, hour and minute in the "zh-CN" manner, whatever the
// interface language.
export function announcementDate(v: unknown): string {
  const t = parseInstant(v);
  if (t === null) return '';
  return new Date(t).toLocaleString('zh-CN', {
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  });
}
