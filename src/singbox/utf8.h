#pragma once
#include <string>
#include <string_view>

namespace zorv::singbox {
// The bytes as UTF-8 text: every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
}  // namespace zorv::singbox
