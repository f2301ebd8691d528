import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../test/fakeBridge';
import { loadTranslationState } from '../i18n';
import {
  FALLBACK_CONTROLLER_BASE,
  controllerBase,
  openTrafficStream,
  resetController,
  selectLine,
  setProxyMode,
  testGroupDelay,
} from './controller';

// A real loopback HTTP server standing in for the core's controller.
type Seen = { method: string; url: string; body: string; type?: string; auth?: string };
let server: Server;
let port = 0;
const seen: Seen[] = [];
let route: (req: IncomingMessage, res: ServerResponse, body: string) => void = (_q, res) => res.end();

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({
        method: req.method!,
        url: req.url!,
        body,
        type: req.headers['content-type'],
        auth: req.headers.authorization,
      });
      route(req, res, body);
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

beforeEach(() => {
  loadTranslationState();
  resetController(20);
  seen.length = 0;
  installBridge({ cmd_clash_port: () => port, cmd_clash_secret: () => SECRET });
});

const SECRET = 'a1'.repeat(32);

describe('controller base', () => {
  it('remembers the last good port and falls back to 9090 without one', async () => {
    const b = installBridge({
      cmd_clash_port: () => {
        throw 'no core';
      },
    });
    expect(await controllerBase()).toBe(FALLBACK_CONTROLLER_BASE);
    b.handlers.cmd_clash_port = () => 19090;
    expect(await controllerBase()).toBe('http://127.0.0.1:19090');
    b.handlers.cmd_clash_port = () => 0;
    expect(await controllerBase()).toBe('http://127.0.0.1:19090');
    b.handlers.cmd_clash_port = () => {
      throw 'x';
    };
    expect(await controllerBase()).toBe('http://127.0.0.1:19090');
  });
});

describe('controller secret', () => {
  it('is asked anew for each request: a new core start brings a new one', async () => {
    const b = installBridge({ cmd_clash_port: () => port, cmd_clash_secret: () => 'first' });
    route = (_q, res) => {
      res.statusCode = 204;
      res.end();
    };
    await selectLine('a');
    b.handlers.cmd_clash_secret = () => 'second';
    await setProxyMode(false);
    expect(seen.map((q) => q.auth)).toEqual(['Bearer first', 'Bearer second']);
  });

  it.each([
    [
      'no answer',
      () => {
        throw 'no core';
      },
    ],
    ['no secret yet', () => ''],
    ['not a text', () => 7],
  ])('%s: the request goes without one and the refusal is reported', async (_what, answer) => {
    installBridge({ cmd_clash_port: () => port, cmd_clash_secret: answer });
    route = (q, res) => {
      res.statusCode = q.headers.authorization ? 204 : 401;
      res.end();
    };
    await expect(selectLine('a')).rejects.toBe('切换节点失败: HTTP 401');
    expect(seen[0].auth).toBeUndefined();
  });
});

describe('selectLine and setProxyMode', () => {
  it.each([
    [204, undefined],
    [404, '切换节点失败: HTTP 404'],
  ])('selection answered %i', async (status, failure) => {
    route = (_q, res) => {
      res.statusCode = status;
      res.end();
    };
    const p = selectLine('🇯🇵 Tokyo · 游戏');
    if (failure) await expect(p).rejects.toBe(failure);
    else await expect(p).resolves.toBeUndefined();
    expect(seen).toEqual([
      {
        method: 'PUT',
        url: '/proxies/select',
        body: '{"name":"🇯🇵 Tokyo · 游戏"}',
        type: 'application/json',
        auth: `Bearer ${SECRET}`,
      },
    ]);
  });

  it.each([
    [true, '{"mode":"Global"}', 200, undefined],
    [false, '{"mode":"Rule"}', 500, '切换模式失败: HTTP 500'],
  ])('mode global=%s', async (global, body, status, failure) => {
    route = (_q, res) => {
      res.statusCode = status;
      res.end();
    };
    const p = setProxyMode(global);
    if (failure) await expect(p).rejects.toBe(failure);
    else await expect(p).resolves.toBeUndefined();
    expect(seen[0]).toMatchObject({ method: 'PATCH', url: '/configs', body, auth: `Bearer ${SECRET}` });
  });

  it('rejects with the transport error when nothing listens', async () => {
    const dead = createServer();
    await new Promise<void>((r) => dead.listen(0, '127.0.0.1', r));
    const deadPort = (dead.address() as AddressInfo).port;
    await new Promise<void>((r) => dead.close(() => r()));
    installBridge({ cmd_clash_port: () => deadPort });
    await expect(selectLine('x')).rejects.toBeInstanceOf(TypeError);
  });
});

describe('testGroupDelay', () => {
  it('reads the last history delay of every proxy', async () => {
    route = (req, res) => {
      if (req.url!.startsWith('/group/')) {
        res.statusCode = 504;
        res.end('timeout');
        return;
      }
      res.setHeader('Content-Type', 'application/json');
      res.end(
        JSON.stringify({
          proxies: {
            auto: { history: [{ delay: 80 }] },
            a: { history: [{ delay: 120 }, { delay: 95 }] },
            b: { history: [{ delay: 100 }, { delay: 0 }] },
            c: { history: [] },
            d: {},
            e: { history: [{ delay: 'x' }] },
          },
        }),
      );
    };
    expect(await testGroupDelay('auto')).toEqual({ auto: 80, a: 95 });
    expect(seen[0].url).toBe('/group/auto/delay?url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204&timeout=5000');
    expect(seen[1].url).toBe('/proxies');
    expect(seen.map((q) => q.auth)).toEqual([`Bearer ${SECRET}`, `Bearer ${SECRET}`]);
  });

  // A deployment whose lines reach only its own hosts (the loopback one)
  // names its own probe; the built-in public one would time every line out.
  it('measures against the probe the deployment names', async () => {
    vi.stubEnv('VITE_ZORV_DELAY_PROBE_URL', 'http://127.0.0.1:18610/generate_204');
    vi.resetModules();
    try {
      const fresh = await import('./controller');
      fresh.resetController(0);
      route = (_q, res) => {
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ proxies: {} }));
      };
      await fresh.testGroupDelay('auto');
      expect(seen[0].url).toBe('/group/auto/delay?url=http%3A%2F%2F127.0.0.1%3A18610%2Fgenerate_204&timeout=5000');
    } finally {
      vi.unstubAllEnvs();
      vi.resetModules();
    }
  });

  it.each([
    [503, 'x', '读取延迟失败: HTTP 503'],
    [200, 'not json', SyntaxError],
  ])('fails on a /proxies answer %i', async (status, body, failure) => {
    route = (_q, res) => {
      res.statusCode = status;
      res.end(body);
    };
    const p = testGroupDelay();
    if (typeof failure === 'string') await expect(p).rejects.toBe(failure);
    else await expect(p).rejects.toBeInstanceOf(failure);
  });
});

describe('openTrafficStream', () => {
  it('parses lines split across chunks and skips bad ones, until stopped', async () => {
    let finish!: () => void;
    route = (_q, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      const parts = ['{"up":1,"do', 'wn":2048}\n\n  garbage\n{"up":"3"', ',"down":null}\n{"down":7}', '\n'];
      let i = 0;
      const next = () => {
        if (i < parts.length) {
          res.write(parts[i++]);
          setTimeout(next, 15);
        }
      };
      next();
      finish = () => res.end();
    };
    const samples: number[][] = [];
    const stop = openTrafficStream((up, down) => samples.push([up, down]));
    const deadline = Date.now() + 3000;
    while (samples.length < 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    expect(samples).toEqual([
      [1, 2048],
      [3, 0],
      [0, 7],
    ]);
    stop();
    finish();
    expect(seen[0]).toMatchObject({ url: '/traffic', auth: `Bearer ${SECRET}` });
  });
});
