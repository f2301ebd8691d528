// The lines a subscription configuration offers, and its server notice.
import { aiGroupTag, gameGroupTag, stableGroupTag } from '../config/clientConfig';
import { translate } from '../i18n';
import { T } from '../i18n/texts';
import { isPlainObject } from '../lib/storage';

export type LineEntry = { tag: string; type: string; server: string; server_port: number; name?: string };
export type LineNotice = { code: string; message: string };

export const HIDDEN_TAGS: ReadonlySet<string> = new Set([
  'dns-out',
  'select',
  'auto',
  'direct',
  'block',
  'proxy',
  'PROXY',
  'AUTO',
]);
export const TWIN_SUFFIXES = [' · 游戏', ' · 加速'] as const;
const GROUP_SERVER = '\u2014';

export const AUTO_ENTRY: LineEntry = { tag: 'auto', type: 'urltest', server: GROUP_SERVER, server_port: 0 };

type Outbound = Record<string, unknown>;

function rawPort(o: Outbound): unknown {
  return o.server_port !== undefined && o.server_port !== null ? o.server_port : o.serverPort;
}

function portNumber(o: Outbound): number {
  const n = Number(rawPort(o) ?? 0);
  return Number.isFinite(n) ? n : 0;
}

// The operator carries notices in an outbound that points nowhere.
function isPlaceholder(o: Outbound): boolean {
  return o.server === '127.0.0.1' && Number(rawPort(o)) === 1;
}

function outboundsOf(doc: unknown): Outbound[] {
  const list = isPlainObject(doc) ? doc.outbounds : undefined;
  return Array.isArray(list) ? list.filter(isPlainObject) : [];
}

export function deriveLines(configText: string): LineEntry[] {
  let doc: unknown;
  try {
    doc = JSON.parse(configText);
  } catch {
    return [];
  }
  const outbounds = outboundsOf(doc);
  const block = isPlainObject(doc) && isPlainObject(doc._zorvvpn) ? doc._zorvvpn : {};
  const meta = block.node_meta ? (block.node_meta as Record<string, unknown>) : {};
  const ai = outbounds.find((o) => o.tag === aiGroupTag());
  const aiMembers = new Set(Array.isArray(ai?.outbounds) ? (ai!.outbounds as unknown[]) : []);

  const lines: LineEntry[] = [];
  for (const o of outbounds) {
    const tag = typeof o.tag === 'string' ? o.tag : '';
    if (tag === '' || HIDDEN_TAGS.has(tag)) continue;
    if (typeof o.server !== 'string' || o.server === '') continue;
    if (isPlaceholder(o) || tag.endsWith('-ws') || aiMembers.has(tag)) continue;
    const entry: LineEntry = {
      tag,
      type: typeof o.type === 'string' ? o.type : '',
      server: o.server,
      server_port: portNumber(o),
    };
    const m = meta[tag];
    if (isPlainObject(m) && typeof m.name === 'string') entry.name = m.name;
    lines.push(entry);
  }
  const tags = new Set(outbounds.map((o) => o.tag));
  const scenes = [gameGroupTag(), stableGroupTag()]
    .filter((t) => tags.has(t))
    .map((tag) => ({ tag, type: 'urltest', server: GROUP_SERVER, server_port: 0 }));
  return [{ ...AUTO_ENTRY }, ...scenes, ...lines];
}

export function deriveNotice(configText: string): LineNotice | undefined {
  try {
    const doc = JSON.parse(configText);
    if (!isPlainObject(doc)) return undefined;
    const block = isPlainObject(doc._zorvvpn) ? doc._zorvvpn : {};
    if (typeof block.notice === 'string' && block.notice !== '') {
      return {
        code: block.notice,
        message: typeof block.notice_message === 'string' ? block.notice_message : block.notice,
      };
    }
    const ph = outboundsOf(doc).find(isPlaceholder);
    const text = ph && typeof ph.tag === 'string' ? ph.tag : '';
    if (text === '') return undefined;
    const has = (marker: string) => text.includes(translate(marker));
    const code = has(T.markerTraffic)
      ? 'traffic_exhausted'
      : has(T.markerFull)
        ? 'nodes_full'
        : has(T.markerNotBought) || has(T.markerPlan)
          ? 'no_plan'
          : has(T.markerUnlimited)
            ? 'overflow_pool'
            : 'server_notice';
    return { code, message: text };
  } catch {
    return undefined;
  }
}

export function twinTag(tag: string): string | undefined {
  const [a, b] = TWIN_SUFFIXES;
  if (tag.endsWith(a)) return tag.slice(0, -a.length) + b;
  if (tag.endsWith(b)) return tag.slice(0, -b.length) + a;
  return undefined;
}
