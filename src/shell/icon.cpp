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
