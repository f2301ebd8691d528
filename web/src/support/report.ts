// The pure parts of the network check, the support dialog and the privacy
// report: what a finding looks like in the report sent for advice, how the
// verdict follows from the findings, and how figures are written.
import { errorText } from '../api/errors';
import { CHECK_TEXT } from './texts';

export type StepState = 'waiting' | 'running' | 'ok' | 'warn' | 'fail';
export type CheckStep = { state: StepState; detail: string };
export type StepKey = 'network' | 'account' | 'vpn' | 'browser' | 'exit' | 'sites';

export const STEPS: ReadonlyArray<{ key: StepKey; title: string }> = [
  { key: 'network', title: CHECK_TEXT.stepNetwork },
  { key: 'account', title: CHECK_TEXT.stepAccount },
  { key: 'vpn', title: CHECK_TEXT.stepVpn },
  { key: 'browser', title: CHECK_TEXT.stepBrowser },
  { key: 'exit', title: CHECK_TEXT.stepExit },
  { key: 'sites', title: CHECK_TEXT.stepSites },
];

// Probed, shown and reported in this order unless the client configuration
// brings its own list.
export const BUILTIN_CHECK_SITES: Record<string, string> = {
  Google: 'https://www.google.com/generate_204',
  YouTube: 'https://www.youtube.com/generate_204',
  ChatGPT: 'https://chatgpt.com/cdn-cgi/trace',
  Claude: 'https://claude.ai/favicon.ico',
  Gemini: 'https://gemini.google.com/favicon.ico',
};

export const SUPPORT_TEXT_LIMIT = 2000;
export const STEP_ERROR_LIMIT = 70;
export const COPY_LOG_LINES = 15;
export const COPIED_MS = 2000;
export const JOIN_LINK_WAIT_MS = 4000;

export type Mode = 'unknown' | 'tun' | 'system_proxy';
export type SiteResult = { name: string; ok: boolean; ms: number };

export type RunRecord = {
  steps: CheckStep[];
  connected: boolean | null;
  mode: Mode;
  exitCountry: string;
  sites: SiteResult[];
};

export function freshRun(): RunRecord {
  return {
    steps: STEPS.map(() => ({ state: 'waiting', detail: '' })),
    connected: null,
    mode: 'unknown',
    exitCountry: '',
    sites: [],
  };
}

export type VerdictKey = 'network' | 'not_connected' | 'proxy_bypass' | 'ok' | 'line' | 'partial';

// A failure as the user sees it: the leading "Error:" dropped, trimmed, and
// short enough to sit beside a step's title.
export function shortErrorText(e: unknown): string {
  const text = errorText(e)
    .replace(/^\s*error:\s*/i, '')
    .trim();
  return text.length > STEP_ERROR_LIMIT ? text.slice(0, STEP_ERROR_LIMIT) + '…' : text;
}

// What leaves this computer in a report carries no addresses: links, e-mail
// addresses and IP addresses are cut out before the text is shortened.
export function redactForReport(text: string, limit = 120): string {
  let s = typeof text === 'string' ? text : String(text ?? '');
  s = s.replace(/https?:\/\/\S*/gi, '');
  s = s.replace(/[A-Za-z0-9_.+-]+@[A-Za-z0-9_-]+\.[A-Za-z0-9_.-]+/g, '');
  s = s.replace(/\b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?\b/g, '');
  s = s.replace(/\b(?:[0-9a-f]{1,4}:){3,7}[0-9a-f]{1,4}\b/gi, '');
  s = s.replace(/[0-9a-f]*::[0-9a-f:]*/gi, '');
  s = s.replace(/\s+/g, ' ');
  s = s.replace(/^[\s\u00b7:,-]+/, '').replace(/[\s\u00b7:,-]+$/, '');
  return s.length > limit ? s.slice(0, limit) + '…' : s;
}

export function formatTrafficFigure(bytes: unknown): [string, string] {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return ['0', 'B'];
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = bytes;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return [v >= 100 ? v.toFixed(0) : v.toFixed(1), units[i]];
}

// A date-time text, or a number of Unix seconds (the control plane's
// instants elsewhere are seconds); anything else is no date.
export function parseInstant(v: unknown): number | null {
  let t: number;
  if (typeof v === 'number') t = v * 1000;
  else if (typeof v === 'string' && v.trim() !== '') t = new Date(v).getTime();
  else return null;
  return Number.isFinite(t) && Math.abs(t) <= 8.64e15 ? t : null;
}

// Local calendar date, written the same way in both languages.
export function localDate(v: unknown): string | null {
  const t = parseInstant(v);
  if (t === null) return null;
  const d = new Date(t);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// Whole days since the account was created, at least 1; null without a date.
export function protectedDays(createdAt: unknown, now: number): number | null {
  const t = parseInstant(createdAt);
  if (t === null) return null;
  return Math.max(1, Math.floor((now - t) / 86_400_000));
}

export type GuardAnswer = { mode?: unknown; ok?: unknown; checked?: unknown; repairs?: unknown; last_error?: unknown };

// Step 3: the mode for the report, the step's outcome and, when the browser
// bypasses the VPN, the reason that the verdict quotes.
export function readGuard(g: GuardAnswer | null | undefined): {
  mode: Mode;
  state: 'ok' | 'fail';
  detail: { key: string; values: unknown[] };
  bypass: string | null;
} {
  const a = g ?? {};
  const mode: Mode = a.mode === 'tun' ? 'tun' : a.mode === 'proxy' ? 'system_proxy' : 'unknown';
  if (mode === 'tun') return { mode, state: 'ok', detail: { key: CHECK_TEXT.guardTun, values: [] }, bypass: null };
  if (a.checked === true && a.ok === true) {
    const repairs = typeof a.repairs === 'number' ? a.repairs : 0;
    return repairs > 0
      ? { mode, state: 'ok', detail: { key: CHECK_TEXT.guardRepaired, values: [repairs] }, bypass: null }
      : { mode, state: 'ok', detail: { key: CHECK_TEXT.guardOk, values: [] }, bypass: null };
  }
  if (a.checked === true) {
    const reason =
      typeof a.last_error === 'string' && a.last_error !== '' ? CHECK_TEXT.guardNotSet : CHECK_TEXT.guardChanged;
    return { mode, state: 'fail', detail: { key: reason, values: [] }, bypass: reason };
  }
  return { mode, state: 'ok', detail: { key: CHECK_TEXT.guardProxyMode, values: [] }, bypass: null };
}

export function readExit(answer: unknown): { country: string; detail: string } | null {
  if (!Array.isArray(answer) || answer.length < 2) return null;
  const [address, location] = answer;
  const addr = typeof address === 'string' ? address : '';
  const loc = typeof location === 'string' ? location : '';
  if (addr === '' && loc === '') return null;
  return {
    country: /^[A-Z]{2}$/.test(loc) ? loc : '',
    detail: loc === '' ? addr : addr === '' ? loc : `${loc} · ${addr}`,
  };
}

export function siteResult(name: string, answer: unknown): SiteResult {
  const a = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
  const ms =
    typeof a.latency_ms === 'number' && Number.isFinite(a.latency_ms) ? Math.max(0, Math.round(a.latency_ms)) : 0;
  return { name, ok: a.ok === true, ms };
}

export type SitesOutcome = {
  state: 'ok' | 'warn' | 'fail';
  detail: { key: string; values: unknown[] };
  verdict: VerdictKey;
};

// Step 5 and the verdict it leads to. A bypass found by step 3 wins over the
// sites: a reachable site says nothing about the browser's own route.
export function sitesOutcome(sites: SiteResult[], bypass: string | null): SitesOutcome {
  const n = sites.length;
  const down = sites.filter((s) => !s.ok);
  const u = down.length;
  if (bypass !== null) {
    return {
      state: u === 0 ? 'ok' : 'warn',
      detail: { key: CHECK_TEXT.reachableOf, values: [n - u, n] },
      verdict: 'proxy_bypass',
    };
  }
  if (u === 0) return { state: 'ok', detail: { key: CHECK_TEXT.reachableOf, values: [n, n] }, verdict: 'ok' };
  if (u === n) return { state: 'fail', detail: { key: CHECK_TEXT.noneReachable, values: [] }, verdict: 'line' };
  return {
    state: 'warn',
    detail: { key: CHECK_TEXT.notReachableList, values: [down.map((s) => s.name).join('、')] },
    verdict: 'partial',
  };
}

export type VerdictInfo = { sentence: string; good: boolean; button: boolean };

export const VERDICTS: Record<VerdictKey, { key: string; good: boolean; button: boolean }> = {
  network: { key: CHECK_TEXT.verdictNetwork, good: false, button: false },
  not_connected: { key: CHECK_TEXT.verdictNotConnected, good: false, button: true },
  proxy_bypass: { key: CHECK_TEXT.verdictProxyBypass, good: false, button: true },
  ok: { key: CHECK_TEXT.verdictOk, good: true, button: false },
  line: { key: CHECK_TEXT.verdictLine, good: false, button: true },
  partial: { key: CHECK_TEXT.verdictPartial, good: true, button: false },
};

export type DiagnosisReport = {
  mode: Mode;
  connected: boolean;
  verdict: VerdictKey;
  verdict_text: string;
  steps: { key: StepKey; ok: boolean; detail: string }[];
  sites: SiteResult[];
  exit_country: string;
  selected_line?: string;
};

export function buildReport(
  run: RunRecord,
  connected: boolean,
  verdict: VerdictKey,
  sentence: string,
  line: { rescueTag: string | null; selectedTag: string },
): DiagnosisReport {
  const steps = run.steps
    .map((s, i) => ({ s, key: STEPS[i].key }))
    .filter(({ s }) => s.state === 'ok' || s.state === 'warn' || s.state === 'fail')
    .map(({ s, key }) => ({ key, ok: s.state === 'ok', detail: redactForReport(s.detail, 120) }));
  const report: DiagnosisReport = {
    mode: run.mode,
    connected,
    verdict,
    verdict_text: redactForReport(sentence, 400),
    steps,
    sites: run.sites.map((x) => ({ name: x.name, ok: x.ok, ms: x.ms })),
    exit_country: run.exitCountry,
  };
  const tag = redactForReport(line.rescueTag || line.selectedTag || '', 80);
  if (tag !== '') report.selected_line = tag;
  return report;
}

// The text the user pastes to support: every step with its detail, the
// verdict, the per-site lines and the latest core log lines. Not redacted:
// the user sees and sends it themselves.
export function copyText(
  tr: (key: string, ...values: unknown[]) => string,
  steps: CheckStep[],
  sentence: string,
  siteLines: string[],
  logs: string[],
): string {
  const out = [tr(CHECK_TEXT.copyHeader)];
  steps.forEach((s, i) => out.push(`${tr(STEPS[i].title)}: ${s.detail === '' ? '—' : s.detail}`));
  out.push(tr(CHECK_TEXT.copyVerdict, sentence));
  if (siteLines.length > 0) out.push('', tr(CHECK_TEXT.copySites), ...siteLines);
  out.push('', tr(CHECK_TEXT.copyLogs), ...logs);
  return out.join('\n');
}
