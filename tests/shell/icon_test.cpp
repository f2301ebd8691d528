// The tray icon on a desktop's panel: dark panels (GNOME, most Ubuntu themes)
// and light ones. Its outline must stand out on both, or the icon is a dark
// smudge on a dark bar; the window icon itself is a navy square that does not.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "shell/icon.h"

namespace {

double luminance(double r, double g, double b) {
  auto lin = [](double c) {
    c /= 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

// Of the pixels in the outer band of the icon's shape (its silhouette on the
// panel), the share that stands out from the panel by a contrast of 3:1.
double outline_share(const std::vector<uint8_t>& px, int size, double panel) {
  const double bg = luminance(panel, panel, panel);
  const int band = std::max(3, size / 10);
  int in_band = 0, standing_out = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const uint8_t* p = &px[(y * size + x) * 4];
      if (p[3] < 128) continue;
      // Near the edge of the shape: some pixel within `band` is transparent or off the image.
      bool edge = false;
      for (int dy = -band; dy <= band && !edge; ++dy)
        for (int dx = -band; dx <= band && !edge; ++dx) {
          int u = x + dx, v = y + dy;
          edge = u < 0 || v < 0 || u >= size || v >= size || px[(v * size + u) * 4 + 3] < 128;
        }
      if (!edge) continue;
      ++in_band;
      double a = p[3] / 255.0;
      double l = luminance(p[0] * a + panel * (1 - a), p[1] * a + panel * (1 - a), p[2] * a + panel * (1 - a));
      if (contrast(l, bg) >= 3.0) ++standing_out;
    }
  }
  return in_band ? double(standing_out) / in_band : 0.0;
}

}  // namespace

TEST(TrayIcon, OutlineStandsOutOnDarkAndLightPanels) {
  constexpr double kDarkPanel = 0x1d, kLightPanel = 0xf2;
  for (int size : {22, 32, 48}) {
    auto tray = zorv::shell::render_tray_emblem(size);
    EXPECT_GE(outline_share(tray, size, kDarkPanel), 0.35) << size;
    EXPECT_GE(outline_share(tray, size, kLightPanel), 0.35) << size;
  }
  // What the rim is for: the plain emblem's navy edge is lost on a dark panel.
  auto plain = zorv::shell::render_emblem(32);
  EXPECT_LT(outline_share(plain, 32, kDarkPanel), 0.1);
}
