/// <reference types="vitest/config" />
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { createServer, defineConfig, type Plugin } from 'vite';

// The page's entry points keep these exact request paths: the page skeleton
// names the script and the style sheet, the script names the images. Chunks
// split off for screens opened later and the flag images are named freely
// (the embedder takes whatever the build wrote); these never change.
export const FIXED_OUTPUTS = [
  'index.html',
  'assets/index-DzTcnFqL.js',
  'assets/index-Vl5fjJtf.css',
  'assets/connect-on-HOokQFF4.png',
  'assets/connect-off-DvDuBHTf.png',
  'brand/ufo.svg',
] as const;

const ASSET_NAMES: Record<string, string> = {
  'connect-on.png': 'assets/connect-on-HOokQFF4.png',
  'connect-off.png': 'assets/connect-off-DvDuBHTf.png',
};

function assetName(names: readonly string[]): string {
  for (const n of names) {
    const base = n.split('/').pop() ?? n;
    if (base.endsWith('.css')) return 'assets/index-Vl5fjJtf.css';
    const fixed = ASSET_NAMES[base];
    if (fixed) return fixed;
  }
  throw new Error(`unexpected build asset ${names.join(', ')}: give it a fixed name first`);
}

// Beside the fixed files the build may write only screen chunks under
// assets/ and flag images under flags/: anything else (a stray asset, a
// second style sheet) fails the build before the embedder sees it.
const OTHER_OUTPUTS = [/^assets\/[A-Za-z0-9_-]+\.js$/, /^flags\/[A-Z]{2}\.svg$/];

function checkedOutputs(): Plugin {
  let outDir = 'dist';
  return {
    name: 'zorv-checked-outputs',
    apply: 'build',
    enforce: 'post',
    configResolved(cfg) {
      outDir = resolve(cfg.root, cfg.build.outDir);
    },
    closeBundle() {
      const emitted = listFiles(outDir);
      const missing = FIXED_OUTPUTS.filter((f) => !emitted.includes(f));
      const fixed: readonly string[] = FIXED_OUTPUTS;
      const stray = emitted.filter((f) => !fixed.includes(f) && !OTHER_OUTPUTS.some((re) => re.test(f)));
      if (missing.length || stray.length) {
        throw new Error(`build output: missing ${JSON.stringify(missing)}, unexpected ${JSON.stringify(stray)}`);
      }
      // One character beyond Latin-1 and the web process holds the whole
      // script as UTF-16, twice its size. esbuild writes other characters as
      // escapes, but not inside a regular expression's literal text.
      const wide = emitted.filter(
        (f) => f.endsWith('.js') && /[^\x00-\x7f]/.test(readFileSync(join(outDir, f), 'latin1')),
      );
      if (wide.length) throw new Error(`build output: scripts not in ASCII ${JSON.stringify(wide)}`);
    },
  };
}

// A line's flag is an image of its own, /flags/XX.svg, fetched when a row
// shows it: inlined into the style sheet, the whole set was most of its
// bytes, parsed at every start for the few flags a list shows.
const FLAG_DIR = join(dirname(createRequire(import.meta.url).resolve('country-flag-icons/3x2/flags.css')));

function flagImages(): Plugin {
  const files = () => readdirSync(FLAG_DIR).filter((n) => /^[A-Z]{2}\.svg$/.test(n));
  return {
    name: 'zorv-flag-images',
    generateBundle() {
      for (const n of files()) {
        this.emitFile({ type: 'asset', fileName: `flags/${n}`, source: readFileSync(join(FLAG_DIR, n)) });
      }
    },
    configureServer(server) {
      server.middlewares.use('/flags', (req, res, next) => {
        const name = (req.url ?? '').replace(/^\//, '').split('?')[0];
        if (!files().includes(name)) return next();
        res.setHeader('Content-Type', 'image/svg+xml');
        res.end(readFileSync(join(FLAG_DIR, name)));
      });
    },
  };
}

// The sign-in screen, prerendered from the page's own components and put into
// the skeleton with the inline script that shows it (src/root/firstScreen.ts):
// the first screen is drawn while the start script still loads. The modules
// are loaded through a server of this same configuration, so they see the
// same mode, environment and aliases as the page's own build.
function firstScreen(): Plugin {
  let root = '';
  let mode = 'production';
  return {
    name: 'zorv-first-screen',
    apply: 'build',
    configResolved(cfg) {
      root = cfg.root;
      mode = cfg.mode;
    },
    async transformIndexHtml(html) {
      const server = await createServer({
        root,
        mode,
        logLevel: 'error',
        appType: 'custom',
        server: { middlewareMode: true, hmr: false, ws: false },
        optimizeDeps: { noDiscovery: true, include: [] },
      });
      try {
        const m = await server.ssrLoadModule('/src/root/prerender.tsx');
        const { html: templates, script } = m.firstScreenFragment() as { html: string; script: string };
        const slot = '<div id="root"></div>';
        if (html.split(slot).length !== 2) throw new Error('first screen: the skeleton has no single empty root');
        return html.replace(slot, `${slot}${templates}<script>${script}</script>`);
      } finally {
        await server.close();
      }
    },
  };
}

// react-router's package points every bundler at its development build;
// the page ships the production one.
const ROUTER_PRODUCTION = resolve(
  dirname(createRequire(import.meta.url).resolve('react-router/package.json')),
  'dist/production/index.mjs',
);

function listFiles(dir: string, prefix = ''): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? listFiles(join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`],
  );
}

export default defineConfig(({ command }) => ({
  base: '/',
  esbuild: { jsx: 'automatic', charset: 'ascii' },
  plugins: [flagImages(), firstScreen(), checkedOutputs()],
  resolve: command === 'build' ? { alias: [{ find: /^react-router$/, replacement: ROUTER_PRODUCTION }] } : {},
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    target: 'es2020',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-DzTcnFqL.js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (info) => assetName(info.names ?? []),
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['src/test/setup.ts'],
    testTimeout: 10000,
  },
}));
