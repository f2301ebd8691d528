#include "shell/icon.h"

#include <algorithm>
#include <cmath>

namespace zorv::shell {

// A glowing blue-to-violet ring emblem with a bright core on a dark navy
// rounded square. Computed from a fixed formula, so every build carries the
// same pixels; `s` scales the 32 px design's lengths (at 32 every product is
// exact, so the window icon keeps its pixels).
std::vector<uint8_t> render_emblem(int size) {
  std::vector<uint8_t> px(static_cast<size_t>(size) * static_cast<size_t>(size) * 4);
  const double s = size / 32.0;
  const double c = (size - 1) / 2.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double dx = x - c, dy = y - c;
      double r = std::sqrt(dx * dx + dy * dy);
      // Rounded-square mask with a 6 px corner radius, one pixel of edge blend.
      double qx = std::max(std::abs(dx) - (c - 6.0 * s), 0.0), qy = std::max(std::abs(dy) - (c - 6.0 * s), 0.0);
      double corner = std::sqrt(qx * qx + qy * qy);
      double alpha = std::clamp(6.0 * s + 0.5 - corner, 0.0, 1.0);
      // Navy background.
      double R = 12, G = 18, B = 42;
      // Gradient from blue (top left) to violet (bottom right).
      double t = std::clamp((dx + dy) / (2.0 * c) * 0.5 + 0.5, 0.0, 1.0);
      double er = 40 + t * (150 - 40), eg = 130 - t * (130 - 70), eb = 255 - t * (255 - 240);
      double ring = std::exp(-std::pow((r - 9.0 * s) / (1.6 * s), 2.0));
      double glow = 0.45 * std::exp(-std::pow((r - 9.0 * s) / (4.5 * s), 2.0));
      double core = std::exp(-std::pow(r / (3.0 * s), 2.0));
      double k = std::clamp(ring + glow, 0.0, 1.0);
      R = R * (1 - k) + er * k;
      G = G * (1 - k) + eg * k;
      B = B * (1 - k) + eb * k;
      R = R + (235 - R) * core;
      G = G + (240 - G) * core;
      B = B + (255 - B) * core;
      size_t i = static_cast<size_t>((y * size + x) * 4);
      px[i] = static_cast<uint8_t>(std::clamp(R, 0.0, 255.0));
      px[i + 1] = static_cast<uint8_t>(std::clamp(G, 0.0, 255.0));
      px[i + 2] = static_cast<uint8_t>(std::clamp(B, 0.0, 255.0));
      px[i + 3] = static_cast<uint8_t>(std::round(alpha * 255));
    }
  }
  return px;
}

// The navy square that carries the emblem all but vanishes on a dark panel:
// the tray's copy gets a light rim along its rounded edge, so its outline
// reads on dark panels and the navy body on light ones.
std::vector<uint8_t> render_tray_emblem(int size) {
  std::vector<uint8_t> px = render_emblem(size);
  const double s = size / 32.0;
  const double c = (size - 1) / 2.0;
  const double radius = 6.0 * s, half = c - radius;
  const double rim = std::max(1.5, 1.5 * s);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Signed distance to the rounded square's edge, negative inside.
      double qx = std::abs(x - c) - half, qy = std::abs(y - c) - half;
      double outside = std::sqrt(std::pow(std::max(qx, 0.0), 2) + std::pow(std::max(qy, 0.0), 2));
      double d = outside + std::min(std::max(qx, qy), 0.0) - radius - 0.5;
      double k = std::clamp(rim + d + 0.5, 0.0, 1.0) * std::clamp(0.5 - d, 0.0, 1.0);
      if (k <= 0) continue;
      size_t i = static_cast<size_t>((y * size + x) * 4);
      const double light[3] = {214, 222, 240};
      for (int ch = 0; ch < 3; ++ch)
        px[i + ch] = static_cast<uint8_t>(std::clamp(px[i + ch] * (1 - k) + light[ch] * k, 0.0, 255.0));
    }
  }
  return px;
}

const std::array<uint8_t, kIconSize * kIconSize * 4>& default_window_icon() {
  static const auto pixels = [] {
    std::array<uint8_t, kIconSize * kIconSize * 4> px{};
    auto drawn = render_emblem(kIconSize);
    std::copy(drawn.begin(), drawn.end(), px.begin());
    return px;
  }();
  return pixels;
}

}  // namespace zorv::shell
