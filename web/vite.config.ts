/// <reference types="vitest/config" />
import { readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { defineConfig, type Plugin } from 'vite';

// The native side embeds the build output under these exact request paths and
// the script refers to the images by them, so the names never change between
// builds (a content hash in the name would break the embedded table's keys).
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

// Fails the build when anything beyond the six fixed files would be written,
// so a stray chunk or asset never goes unnoticed by the embedder.
function onlyFixedOutputs(): Plugin {
  let outDir = 'dist';
  return {
    name: 'zorv-only-fixed-outputs',
    apply: 'build',
    enforce: 'post',
    configResolved(cfg) {
      outDir = resolve(cfg.root, cfg.build.outDir);
    },
    closeBundle() {
      const emitted = listFiles(outDir).sort();
      const expected = [...FIXED_OUTPUTS].sort();
      if (JSON.stringify(emitted) !== JSON.stringify(expected)) {
        throw new Error(`build output ${JSON.stringify(emitted)} differs from ${JSON.stringify(expected)}`);
      }
    },
  };
}

function listFiles(dir: string, prefix = ''): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? listFiles(join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`],
  );
}

export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  plugins: [onlyFixedOutputs()],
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
        chunkFileNames: 'assets/index-DzTcnFqL.js',
        inlineDynamicImports: true,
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
});
