#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace zorv::shell {
// 32 x 32 RGBA, rows top to bottom: the window and tray icon.
inline constexpr int kIconSize = 32;
const std::array<uint8_t, kIconSize * kIconSize * 4>& default_window_icon();
// The same emblem drawn for a `size` x `size` square (RGBA, rows top to
// bottom), every length scaled from the 32 px design; at 32 it is the window
// icon's pixels. The packaged icons of other sizes are made from it.
std::vector<uint8_t> render_emblem(int size);
// The tray's copy: the emblem with a light rim along its edge, so that it
// stands out on dark panels as on light ones.
std::vector<uint8_t> render_tray_emblem(int size);
}  // namespace zorv::shell
