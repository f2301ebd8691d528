// What the line list shows, worked out from its state without side effects:
// scene cards, manual lines and their faces, latency badges, the TCP probe
// plan, the notice card and the tray entries.
import {
  gameGroupTag,
  latencyDisplayMode,
  latencyTiers,
  stableGroupTag,
  type DisplayMode,
} from '../config/clientConfig';
import { translate } from '../i18n';
import { T } from '../i18n/texts';
import type { TrayNode } from '../tray/tray';
import { twinTag, type LineEntry, type LineNotice } from './lines';
import { LINE_TEXT } from './texts';

export const AUTO_TAG = 'auto';
const GROUP_SERVER = '\u2014';

export type Scene = { tag: string; emoji: string; title: string; subtitle: string };

export function scenesOf(lines: readonly LineEntry[]): Scene[] {
  const has = (tag: string) => lines.some((e) => e.tag === tag);
  const out: Scene[] = [];
  if (has(AUTO_TAG))
    out.push({
      tag: AUTO_TAG,
      emoji: '⚡',
      title: translate(T.sceneAuto),
      subtitle: translate(LINE_TEXT.sceneAutoHint),
    });
  const game = gameGroupTag();
  if (has(game))
    out.push({ tag: game, emoji: '🎬', title: translate(T.sceneGame), subtitle: translate(LINE_TEXT.sceneGameHint) });
  const stable = stableGroupTag();
  if (has(stable))
    out.push({
      tag: stable,
      emoji: '\u{1F6E1}',
      title: translate(T.sceneStable),
      subtitle: translate(LINE_TEXT.sceneStableHint),
    });
  return out;
}

export function manualLinesOf(lines: readonly LineEntry[], scenes: readonly Scene[]): LineEntry[] {
  const sceneTags = new Set(scenes.map((s) => s.tag));
  return lines.filter((e) => !sceneTags.has(e.tag));
}

const isRegionalIndicator = (c: string | undefined) => {
  const p = c?.codePointAt(0);
  return p !== undefined && p >= 0x1f1e6 && p <= 0x1f1ff;
};
const regionLetter = (c: string) => String.fromCharCode(0x41 + c.codePointAt(0)! - 0x1f1e6);

/** The flag code (two capital letters) and the display text of an entry. */
export function lineFace(e: LineEntry): { flag: string | null; text: string } {
  if (e.tag === AUTO_TAG) return { flag: null, text: translate(T.autoFastest) };
  const points = Array.from(e.tag);
  let flag: string | null = null;
  let label = e.tag;
  if (isRegionalIndicator(points[0]) && isRegionalIndicator(points[1])) {
    flag = regionLetter(points[0]) + regionLetter(points[1]);
    label = points.slice(2).join('').trim();
  }
  return { flag, text: label !== '' ? label : e.name ? e.name : e.tag };
}

export type Tone = 'dim' | 'grey' | 'neutral' | 'green' | 'amber' | 'red';
export type Badge = { text: string; tone: Tone; tip?: string };

export function latencyBadge(value: number | undefined, kind: string, mode: DisplayMode): Badge | null {
  if (mode === 'hidden') return null;
  if (value === undefined) return { text: '- ms', tone: 'dim' };
  if (value <= 0) return { text: '—', tone: 'grey' };
  const tip = translate(kind === 'tcp_connect' ? LINE_TEXT.tipTcp : LINE_TEXT.tipTest, value);
  if (mode === 'neutral') return { text: translate(T.latencyBackup), tone: 'neutral', tip };
  const tiers = latencyTiers(kind);
  if (value < tiers.fast) return { text: translate(T.latencyFast), tone: 'green', tip };
  if (value < tiers.smooth) return { text: translate(T.latencySmooth), tone: 'green', tip };
  if (value < tiers.ok) return { text: translate(T.latencyOk), tone: 'amber', tip };
  return { text: translate(T.latencySlow), tone: 'red', tip };
}

export type LatencyKind = 'urltest' | 'tcp';

export function badgeFor(
  e: LineEntry,
  latencies: Readonly<Record<string, number>>,
  kind: LatencyKind,
  roles: Readonly<Record<string, string>>,
): Badge | null {
  const value = Object.hasOwn(latencies, e.tag) ? latencies[e.tag] : undefined;
  const role = Object.hasOwn(roles, e.tag) ? roles[e.tag] : undefined;
  return latencyBadge(value, kind === 'tcp' ? 'tcp_connect' : e.type, latencyDisplayMode(role));
}

export type Probe = { host: string; port: number; tags: string[] };

/** One TCP probe per distinct server host, through its first line that is not hysteria2 (a UDP protocol). */
export function probePlan(lines: readonly LineEntry[]): Probe[] {
  const groups = new Map<string, LineEntry[]>();
  for (const e of lines) {
    if (e.tag === AUTO_TAG || e.server === '' || e.server === GROUP_SERVER) continue;
    const g = groups.get(e.server);
    if (g) g.push(e);
    else groups.set(e.server, [e]);
  }
  return [...groups].map(([host, g]) => {
    const probe = g.find((e) => e.type !== 'hysteria2') ?? g[0];
    return { host, port: probe.server_port, tags: g.map((e) => e.tag) };
  });
}

/** The tag to choose instead when the chosen line was renamed to its twin; null to keep the choice. */
export function choiceAfterLoad(selected: string, lines: readonly LineEntry[]): string | null {
  if (selected === '' || selected === AUTO_TAG || lines.length === 0) return null;
  if (lines.some((e) => e.tag === selected)) return null;
  const twin = twinTag(selected);
  return twin !== undefined && lines.some((e) => e.tag === twin) ? twin : null;
}

export type NoticeTone = 'rose' | 'amber' | 'grey';
const NOTICE_TITLES: Record<string, string> = {
  overflow_pool: LINE_TEXT.noticeOverflow,
  traffic_exhausted: LINE_TEXT.noticeTraffic,
  nodes_full: LINE_TEXT.noticeFull,
  no_plan: LINE_TEXT.noticeNoPlan,
  no_nodes_configured: LINE_TEXT.noticeBadPlan,
};

export function noticeView(n: LineNotice): { tone: NoticeTone; title: string | null; buy: boolean } {
  const key = Object.hasOwn(NOTICE_TITLES, n.code) ? NOTICE_TITLES[n.code] : undefined;
  return {
    tone: n.code === 'traffic_exhausted' ? 'rose' : n.code === 'nodes_full' ? 'amber' : 'grey',
    title: key === undefined ? null : translate(key),
    buy: n.code === 'traffic_exhausted' || n.code === 'no_plan',
  };
}

export function trayEntries(lines: readonly LineEntry[]): { scenes: TrayNode[]; nodes: TrayNode[] } {
  const scenes = scenesOf(lines);
  return {
    scenes: scenes.map((s) => ({ tag: s.tag, label: s.title })),
    nodes: manualLinesOf(lines, scenes).map((e) => ({ tag: e.tag, label: lineFace(e).text })),
  };
}

export type ListBody = 'loading' | 'notice' | 'empty' | 'lines' | 'none';

/**
 * What the list shows under its header. With more than one line, the lines;
 * with fewer, until the first answer under this showing the list is not
 * empty, only not here yet; after it, the operator's notice or the empty
 * text, unless a failure is shown instead.
 */
export function listBody(s: {
  lines: readonly LineEntry[];
  loading: boolean;
  loaded: boolean;
  error: string | null;
  notice: LineNotice | null;
  signedIn: boolean;
}): ListBody {
  if (s.lines.length > 1) return 'lines';
  if (s.error) return 'none';
  if (s.loading || (!s.loaded && s.signedIn)) return 'loading';
  return s.notice ? 'notice' : 'empty';
}
