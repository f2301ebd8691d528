#pragma once
// Masks identifiers, web tokens, subscription tokens, sensitive values and long
// opaque strings in a text before it reaches the log. Pure; never fails.
#include <string>
#include <string_view>

namespace lkgc {

std::string redact(std::string_view text);

}  // namespace lkgc
