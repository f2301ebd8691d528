#pragma once
// Strict JSON reading for typed records: a repeated key in any object makes
// the text unreadable (nlohmann's DOM parser would silently keep the last one).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lkgc::detail {

// Parses `text`; on failure returns nullopt and sets `error` to the reader's
// message (a syntax error or "duplicate key ...").
std::optional<nlohmann::json> parse_strict(std::string_view text, std::string& error);

// The reader's message for a text that does not parse at all (generic reading).
std::optional<nlohmann::json> parse_generic(std::string_view text, std::string& error);

}  // namespace lkgc::detail
