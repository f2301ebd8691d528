// Renders the two connect-button images (512 x 512, 8-bit RGBA PNG) into
// src/assets/. Run with `npm run images`; the output is committed, so a normal
// build does not need this script. Pure node: zlib for the IDAT stream.
import { deflateSync } from 'node:zlib';
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const SIZE = 512;
const C = SIZE / 2;
const R_OUTER = 238; // edge of the button
const R_RING_IN = 188; // inner edge of the outer metal ring
const R_CAP = 176; // raised centre cap
const SS = 3; // supersampling per axis

// Deterministic grain so the files are reproducible byte for byte.
function grain(x, y) {
  let h = (x * 374761393 + y * 668265263) >>> 0;
  h = Math.imul(h ^ (h >>> 13), 1274126177) >>> 0;
  return ((h ^ (h >>> 16)) & 0xffff) / 0xffff - 0.5;
}

const mix = (a, b, t) => a + (b - a) * t;
const clamp = (v, lo = 0, hi = 1) => Math.min(hi, Math.max(lo, v));
const smooth = (e0, e1, x) => {
  const t = clamp((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
};

// Distance from (px,py) to the power symbol's stroke: an open arc plus a bar.
function powerDist(px, py) {
  const dx = px - C;
  const dy = py - (C + 8);
  const r = Math.hypot(dx, dy);
  const ang = Math.atan2(dx, -dy); // 0 at the top
  const gap = 0.62;
  let dArc;
  if (Math.abs(ang) > gap) {
    dArc = Math.abs(r - 66);
  } else {
    const s = Math.sign(ang) || 1;
    const ex = C + Math.sin(gap * s) * 66;
    const ey = C + 8 - Math.cos(gap) * 66;
    dArc = Math.hypot(px - ex, py - ey);
  }
  const bx = C,
    top = C - 84,
    bot = C - 6;
  const cy = clamp(py, top, bot);
  const dBar = Math.hypot(px - bx, py - cy);
  return Math.min(dArc, dBar) - 9; // stroke half-width 9
}

function slotDist(px, py) {
  // rounded rectangle 52 x 10 centred above the symbol
  const hx = 26,
    hy = 5,
    cx = C,
    cy = C - 128;
  const qx = Math.abs(px - cx) - (hx - 5);
  const qy = Math.abs(py - cy) - (hy - 5);
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - 5;
}

function shade(px, py, on) {
  const dx = px - C,
    dy = py - C;
  const r = Math.hypot(dx, dy);
  if (r > R_OUTER) return [0, 0, 0, 0];
  const ang = Math.atan2(dy, dx);
  // light from the upper left
  const light = clamp(0.5 - 0.5 * ((dx + dy) / (r || 1)) * 0.7071);
  let col;
  if (r > R_RING_IN) {
    // brushed outer ring: angular streaks plus a top-left sheen
    const streak = 0.5 + 0.5 * Math.sin(ang * 46 + Math.sin(ang * 7) * 2);
    const v = 26 + light * 34 + streak * 6 + grain(Math.round(ang * 900), Math.round(r)) * 6;
    col = [v * 0.95, v, v * 1.1];
    // bevel highlights at both edges
    const outerBevel = smooth(R_OUTER - 7, R_OUTER - 1, r);
    const innerBevel = 1 - smooth(R_RING_IN, R_RING_IN + 5, r);
    col = col.map((c) => c + outerBevel * 30 * light - innerBevel * 18);
    if (!on) {
      // cold blue rim light on the outer ring, strongest at the top left
      const rim = smooth(R_OUTER - 16, R_OUTER - 2, r) * (0.35 + 0.65 * light);
      col = [col[0] + rim * 40, col[1] + rim * 110, col[2] + rim * 185];
    }
  } else if (r > R_CAP) {
    // groove between ring and cap
    const depth = 1 - Math.abs((r - (R_CAP + R_RING_IN) / 2) / ((R_RING_IN - R_CAP) / 2));
    const v = 10 + (1 - depth) * 10;
    col = [v, v, v + 2];
    if (on) {
      const glow = 0.55 + 0.45 * depth;
      col = [mix(col[0], 52, glow), mix(col[1], 211, glow), mix(col[2], 153, glow)];
    }
  } else {
    // raised centre cap: convex radial gradient with fine concentric texture
    const hx = C - 60,
      hy = C - 70;
    const hl = clamp(1 - Math.hypot(px - hx, py - hy) / 300);
    const rings = Math.sin(r * 1.9) * 1.6 + grain(Math.round(r * 3), 7) * 4;
    const v = 18 + hl * hl * 42 + rings;
    col = [v * 0.96, v, v * 1.08];
    const edge = smooth(R_CAP - 6, R_CAP, r);
    col = col.map((c) => c * (1 - edge * 0.45));
  }
  // power symbol
  const dp = powerDist(px, py);
  if (dp < 0) {
    col = on ? [72, 232, 170] : [52, 55, 62];
    if (!on) {
      const emb = clamp(-dp / 9);
      col = col.map((c) => c + emb * 6);
    }
  } else if (on && r < R_CAP) {
    const g = Math.exp(-dp / 9) * 0.85;
    col = [mix(col[0], 52, g), mix(col[1], 211, g), mix(col[2], 153, g)];
  } else if (!on && dp < 3) {
    col = col.map((c) => c * (0.6 + 0.4 * (dp / 3)));
  }
  // indicator slot
  const ds = slotDist(px, py);
  if (ds < 0) {
    col = on ? [110, 245, 200] : [6, 7, 9];
  } else if (on && ds < 14 && r < R_CAP) {
    const g = Math.exp(-ds / 5) * 0.8;
    col = [mix(col[0], 52, g), mix(col[1], 211, g), mix(col[2], 153, g)];
  }
  return [clamp(col[0], 0, 255), clamp(col[1], 0, 255), clamp(col[2], 0, 255), 255];
}

function render(on) {
  const px = new Uint8Array(SIZE * SIZE * 4);
  for (let y = 0; y < SIZE; y++) {
    for (let x = 0; x < SIZE; x++) {
      let r = 0,
        g = 0,
        b = 0,
        a = 0;
      for (let sy = 0; sy < SS; sy++) {
        for (let sx = 0; sx < SS; sx++) {
          const s = shade(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS, on);
          r += s[0] * s[3];
          g += s[1] * s[3];
          b += s[2] * s[3];
          a += s[3];
        }
      }
      const i = (y * SIZE + x) * 4;
      if (a > 0) {
        px[i] = Math.round(r / a);
        px[i + 1] = Math.round(g / a);
        px[i + 2] = Math.round(b / a);
      }
      px[i + 3] = Math.round(a / (SS * SS));
    }
  }
  return px;
}

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

export function encodePng(width, height, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // colour type RGBA
  ihdr[10] = 0; // deflate
  ihdr[11] = 0; // adaptive filtering
  ihdr[12] = 0; // not interlaced
  const stride = width * 4;
  const raw = Buffer.alloc((stride + 1) * height);
  // Paeth filter on every row: the smooth gradients then deflate well, which
  // leaves nothing for a second compressor to gain.
  const paeth = (a, b, c) => {
    const p = a + b - c;
    const pa = Math.abs(p - a),
      pb = Math.abs(p - b),
      pc = Math.abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
  };
  for (let y = 0; y < height; y++) {
    const o = y * (stride + 1);
    raw[o] = 4;
    for (let x = 0; x < stride; x++) {
      const cur = rgba[y * stride + x];
      const left = x >= 4 ? rgba[y * stride + x - 4] : 0;
      const up = y > 0 ? rgba[(y - 1) * stride + x] : 0;
      const ul = x >= 4 && y > 0 ? rgba[(y - 1) * stride + x - 4] : 0;
      raw[o + 1 + x] = (cur - paeth(left, up, ul)) & 0xff;
    }
  }
  const sig = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([
    sig,
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', 'src', 'assets');
for (const [name, on] of [
  ['connect-on.png', true],
  ['connect-off.png', false],
]) {
  const png = encodePng(SIZE, SIZE, render(on));
  writeFileSync(join(out, name), png);
  console.log(`${name}: ${png.length} bytes`);
}
