#pragma once
#include <array>
#include <cstdint>

namespace zorv::shell {
// 32 x 32 RGBA, rows top to bottom: the window and tray icon.
inline constexpr int kIconSize = 32;
const std::array<uint8_t, kIconSize * kIconSize * 4>& default_window_icon();
}  // namespace zorv::shell
