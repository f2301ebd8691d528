// Serves the built page from web/dist over loopback HTTP with the shell's
// serving rules: trailing-slash and percent-decoding of the path, the
// ".html" / "/index.html" / "index.html" fall-backs, media types, and the
// Content-Security-Policy (with the script's hash) on HTML answers.
//
//   node page-server.mjs DIST_DIR [PORT]      prints "listening PORT"
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, relative, sep } from 'node:path';

export const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*; img-src 'self' data: https:; font-src 'self' data:; frame-src 'self' https:";
const SCRIPT_KEY = '/assets/index-DzTcnFqL.js';

function loadTable(dist) {
  const table = new Map();
  const walk = (d) => {
    for (const n of readdirSync(d)) {
      const p = join(d, n);
      if (statSync(p).isDirectory()) walk(p);
      else table.set('/' + relative(dist, p).split(sep).join('/'), readFileSync(p));
    }
  };
  walk(dist);
  return table;
}

export function policyWithHashes(hashes) {
  return POLICY.replace(/script-src ([^;]*)/, (_m, srcs) => `script-src ${[srcs, ...hashes].join(' ')}`);
}

function mediaType(key, body) {
  if (key.endsWith('.svg')) return 'image/svg+xml';
  if (body.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return 'image/png';
  if (key.endsWith('.css')) return 'text/css';
  if (key.endsWith('.js')) return 'text/javascript';
  return 'text/html';
}

function decodePath(raw) {
  let p = raw.split('?')[0].split('#')[0];
  if (p.endsWith('/')) p = p.slice(0, -1);
  try {
    p = decodeURIComponent(p);
  } catch {
    p = Buffer.from(unescape(p), 'latin1').toString('utf8');
  }
  if (p.startsWith('/')) p = p.slice(1);
  return p === '' ? 'index.html' : p;
}

export function startPageServer(dist, port = 0) {
  const table = loadTable(dist);
  const script = table.get(SCRIPT_KEY);
  const hash = (body) => `'sha256-${createHash('sha256').update(body).digest('base64')}'`;
  // As the shell: the script's hash, then one per inline script of the skeleton.
  const skeleton = table.get('/index.html')?.toString('utf8') ?? '';
  const inline = [...skeleton.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  const hashes = script ? [hash(script), ...inline.map(hash)] : [];
  const server = createServer((req, res) => {
    const path = decodePath(req.url ?? '/');
    const candidates = [`/${path}`, `/${path}.html`, `/${path}/index.html`, '/index.html'];
    const key = candidates.find((k) => table.has(k));
    if (!key) {
      res.statusCode = 404;
      res.end();
      return;
    }
    const body = table.get(key);
    const type = mediaType(key, body);
    res.setHeader('Content-Type', type);
    if (type === 'text/html') res.setHeader('Content-Security-Policy', policyWithHashes(hashes));
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => resolve({ server, port: server.address().port, hashes }));
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [dist, port] = process.argv.slice(2);
  const { port: p } = await startPageServer(dist, Number(port ?? 0));
  console.log(`listening ${p}`);
}
