// The page talks to the proxy core's local controller directly over plain
// HTTP on the loopback address; the port and the controller's secret (fresh at
// each core start) come from the native side over the bridge, and every
// request carries the secret as a bearer header.
import { clashPort, clashSecret } from '../api/commands';
import { translate } from '../i18n';
import { T } from '../i18n/texts';
import { isPlainObject } from '../lib/storage';

export const FALLBACK_CONTROLLER_BASE = 'http://127.0.0.1:9090';
// An endpoint that answers 204; the core measures each member against it.
// The deployment names it: a public one for the product, the mock's own
// probe for the loopback deployment, whose lines reach nothing else.
export const DELAY_PROBE_URL: string =
  import.meta.env.VITE_ZORV_DELAY_PROBE_URL ?? 'https://www.gstatic.com/generate_204';
export const DELAY_READ_WAIT_MS = 3500;

let rememberedBase: string | null = null;
let readWaitMs = DELAY_READ_WAIT_MS;

export function resetController(waitMs = DELAY_READ_WAIT_MS): void {
  rememberedBase = null;
  readWaitMs = waitMs;
}

export async function controllerBase(): Promise<string> {
  try {
    const port: unknown = await clashPort();
    if (typeof port === 'number' && port > 0) rememberedBase = `http://127.0.0.1:${port}`;
  } catch {
    // keep the last good base
  }
  return rememberedBase ?? FALLBACK_CONTROLLER_BASE;
}

// The running core's secret; asked anew for every request, as each start
// makes another. Without an answer the request goes without one and the core
// refuses it (401), which the callers report like any other status.
async function controllerSecret(): Promise<string> {
  try {
    const secret: unknown = await clashSecret();
    return typeof secret === 'string' ? secret : '';
  } catch {
    return '';
  }
}

async function controllerHeaders(extra: Record<string, string> = {}): Promise<Record<string, string>> {
  const secret = await controllerSecret();
  return secret === '' ? extra : { ...extra, Authorization: `Bearer ${secret}` };
}

const ok = (r: Response) => r.status >= 200 && r.status <= 299;

export async function selectLine(tag: string): Promise<void> {
  const base = await controllerBase();
  const r = await fetch(`${base}/proxies/select`, {
    method: 'PUT',
    headers: await controllerHeaders({ 'Content-Type': 'application/json' }),
    body: JSON.stringify({ name: tag }),
  });
  if (!ok(r)) throw translate(T.selectFailedHttp, r.status);
}

export async function setProxyMode(global: boolean): Promise<void> {
  const base = await controllerBase();
  const r = await fetch(`${base}/configs`, {
    method: 'PATCH',
    headers: await controllerHeaders({ 'Content-Type': 'application/json' }),
    body: JSON.stringify({ mode: global ? 'Global' : 'Rule' }),
  });
  if (!ok(r)) throw translate(T.modeFailedHttp, r.status);
}

export async function testGroupDelay(group = 'auto'): Promise<Record<string, number>> {
  const base = await controllerBase();
  const url = `${base}/group/${encodeURIComponent(group)}/delay?url=${encodeURIComponent(DELAY_PROBE_URL)}&timeout=5000`;
  const headers = await controllerHeaders();
  // The test's own answer is not read: the results land in each proxy's history.
  await fetch(url, { headers }).then(
    () => {},
    () => {},
  );
  await new Promise((r) => setTimeout(r, readWaitMs));
  const r = await fetch(`${base}/proxies`, { headers });
  if (!ok(r)) throw translate(T.delayFailedHttp, r.status);
  const body = (await r.json()) as unknown;
  const proxies = isPlainObject(body) && isPlainObject(body.proxies) ? body.proxies : {};
  const map: Record<string, number> = {};
  for (const [name, p] of Object.entries(proxies)) {
    const h = isPlainObject(p) ? p.history : undefined;
    if (!Array.isArray(h) || h.length === 0) continue;
    const last = h[h.length - 1];
    const d = isPlainObject(last) ? last.delay : undefined;
    if (typeof d === 'number' && d > 0) map[name] = d;
  }
  return map;
}

function rate(v: unknown): number {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

export function openTrafficStream(onSample: (up: number, down: number) => void): () => void {
  const abort = new AbortController();
  void (async () => {
    try {
      const base = await controllerBase();
      const headers = await controllerHeaders();
      if (abort.signal.aborted) return;
      // A fetch stream can carry the header like any request; the core's
      // token query is for clients that cannot send one.
      const r = await fetch(`${base}/traffic`, { headers, signal: abort.signal });
      if (!r.body) return;
      const reader = r.body.getReader();
      const decoder = new TextDecoder();
      let buf = '';
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        buf += decoder.decode(value, { stream: true });
        let nl: number;
        while ((nl = buf.indexOf('\n')) >= 0) {
          const line = buf.slice(0, nl).trim();
          buf = buf.slice(nl + 1);
          if (line === '') continue;
          let sample: unknown;
          try {
            sample = JSON.parse(line);
          } catch {
            continue;
          }
          const s = isPlainObject(sample) ? sample : {};
          onSample(rate(s.up), rate(s.down));
        }
      }
    } catch {
      // the gauge just stops; the caller opens a new stream when it needs one
    }
  })();
  return () => abort.abort();
}
