// @vitest-environment jsdom
// The operations' ordering rules, against a real loopback HTTP server standing
// in for the core's controller. What the page shows is tested in Chromium.
import { createServer, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge } from '../test/fakeBridge';
import { loadTranslationState } from '../i18n';
import { resetClientConfig } from '../config/clientConfig';
import { getSession, initialFields, useSession } from '../session/store';
import { resetController } from './controller';
import {
  CONNECTION_POLL_MS,
  closeLinePanel,
  loadLines,
  openLinePanel,
  pickLine,
  startConnectionPoll,
  useLinePanel,
} from './panel';

let server: Server;
let port = 0;
const seen: { method: string; url: string; body: string }[] = [];
let answer: (res: ServerResponse) => void = (res) => {
  res.statusCode = 204;
  res.end();
};

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method!, url: req.url!, body });
      answer(res);
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  port = (server.address() as AddressInfo).port;
});
afterAll(
  () =>
    new Promise<void>((r) => {
      server.closeAllConnections();
      server.close(() => r());
    }),
);

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const config = (tags: string[]) =>
  JSON.stringify({
    outbounds: tags.map((tag) => ({ tag, type: 'vless', server: `${tag}.example`, server_port: 443 })),
  });

beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  resetClientConfig();
  resetController(0);
  seen.length = 0;
  useSession.setState({ ...initialFields(), accessToken: 'at', user: { id: 1, uuid: 'u-1' } });
  openLinePanel();
});
afterEach(() => {
  closeLinePanel();
  vi.useRealTimers();
});

describe('pick', () => {
  it('a pick made while the previous one waits for the core state wins, and only it reaches the core', async () => {
    const answers = [deferred<boolean>(), deferred<boolean>()];
    installBridge({
      cmd_is_connected: (_a, n) => answers[n - 1].promise,
      cmd_clash_port: () => port,
      cmd_clash_secret: () => 's',
    });
    const first = pickLine('A');
    const second = pickLine('B');
    answers[0].resolve(true);
    answers[1].resolve(true);
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(seen).toEqual([{ method: 'PUT', url: '/proxies/select', body: '{"name":"B"}' }]);
    expect(getSession().selectedTag).toBe('B');
  });

  it('a pick while a switch is under way is dropped and answers success', async () => {
    const held: ServerResponse[] = [];
    answer = (res) => held.push(res);
    installBridge({ cmd_is_connected: () => true, cmd_clash_port: () => port, cmd_clash_secret: () => 's' });
    const first = pickLine('A');
    await vi.waitFor(() => expect(held).toHaveLength(1));
    expect(useLinePanel.getState().switching).toBe('A');
    expect(await pickLine('B')).toBe(true);
    expect(getSession().selectedTag).toBe('A');
    held[0].statusCode = 204;
    held[0].end();
    expect(await first).toBe(true);
    expect(useLinePanel.getState().switching).toBeNull();
    expect(seen).toHaveLength(1);
    answer = (res) => {
      res.statusCode = 204;
      res.end();
    };
  });
});

describe('loads', () => {
  it('an answer that arrives after the panel was shown again is dropped', async () => {
    const text = deferred<string>();
    installBridge({
      cmd_fetch_subscription: () => text.promise,
      cmd_n3_line_roles: () => ({}),
      cmd_is_connected: () => false,
      cmd_ping_node: () => 5,
    });
    const stale = loadLines();
    closeLinePanel();
    openLinePanel();
    text.resolve(config(['old-a', 'old-b']));
    await stale;
    expect(useLinePanel.getState()).toMatchObject({ lines: [], loading: false });
  });

  it('stays loading until the last of two overlapping loads ends; the later finisher sets the lines', async () => {
    const texts = [deferred<string>(), deferred<string>()];
    installBridge({
      cmd_fetch_subscription: (_a, n) => texts[n - 1].promise,
      cmd_n3_line_roles: () => ({}),
      cmd_is_connected: () => false,
      cmd_ping_node: () => 5,
    });
    const a = loadLines();
    const b = loadLines();
    texts[1].resolve(config(['second']));
    await b;
    expect(useLinePanel.getState().loading).toBe(true);
    texts[0].resolve(config(['first']));
    await a;
    expect(useLinePanel.getState().loading).toBe(false);
    expect(useLinePanel.getState().lines.map((e) => e.tag)).toEqual(['auto', 'first']);
  });
});

describe('connection poll', () => {
  it('tests once each time the core is seen running after it was not; a failing call changes nothing', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    useLinePanel.setState({
      lines: [
        { tag: 'auto', type: 'urltest', server: '—', server_port: 0 },
        { tag: 'x', type: 'vless', server: 'x.example', server_port: 1 },
      ],
    });
    answer = (res) => {
      res.setHeader('Content-Type', 'application/json');
      res.end('{"proxies":{}}');
    };
    const b = installBridge({ cmd_clash_port: () => port, cmd_clash_secret: () => 's', cmd_ping_node: () => 5 });
    const stop = startConnectionPoll();
    const groupTests: number[] = [];
    // the first answer counts as following a false; the failure between false and true is ignored
    for (const state of [true, true, false, 'fail', true, true] as const) {
      b.handlers.cmd_is_connected = () => {
        if (state === 'fail') throw 'bridge down';
        return state;
      };
      vi.advanceTimersByTime(CONNECTION_POLL_MS);
      await flush();
      await vi.waitFor(() => expect(useLinePanel.getState().testing).toBe(false));
      groupTests.push(seen.filter((q) => q.url.startsWith('/group/auto/delay')).length);
    }
    stop();
    vi.advanceTimersByTime(CONNECTION_POLL_MS * 3);
    expect(groupTests).toEqual([1, 1, 1, 1, 2, 2]);
    expect(b.named('cmd_is_connected')).toHaveLength(6 + 2);
  });
});
