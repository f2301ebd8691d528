#pragma once
// JSON reading helpers of the component beyond the application's strict
// reader (base/json.h, which the records use): the slot probe's single-field
// read, the generic reader's message, the writer's nesting check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lkgc::detail {

// Reads one member of a top-level object and ignores every other member, as
// the slot probes do: the text must be JSON and an object, the member must be
// there exactly once. Other members, repeated or not, do not matter. On
// failure returns nullopt and sets `error` (a syntax error, "invalid type:
// expected an object", "missing field `k`" or "duplicate field `k`").
std::optional<nlohmann::json> read_single_field(std::string_view text, std::string_view key, std::string& error);

// The reader's message for a text that does not parse at all (generic reading).
std::optional<nlohmann::json> parse_generic(std::string_view text, std::string& error);

// True when arrays and objects in `text` nest deeper than `limit` levels
// (brackets inside strings do not count). Writing a value back out recurses
// once per level, so a document from the network is checked before it is
// parsed for re-serialisation.
bool nests_deeper_than(std::string_view text, std::size_t limit);

// A JSON integer that fits a signed 64-bit value (stored signed or unsigned).
bool read_i64(const nlohmann::json& v, std::int64_t& out);

// Nesting allowed in documents that are written back out.
inline constexpr std::size_t kMaxWriteDepth = 512;

}  // namespace lkgc::detail
