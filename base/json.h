#pragma once
// JSON conventions of the app:
//  - generic documents (`Json`, std::map underneath) keep object keys in byte order;
//  - typed records are written member by member in declared order (`OJson`);
//  - strict readers reject a document that repeats a key in any object;
//  - dumping never throws on invalid UTF-8: bad bytes become U+FFFD;
//  - no reader accepts containers nested deeper than kMaxDepth: copying or
//    writing a value recurses once per level, so a few hundred kilobytes of
//    "[[[[…" from a server or the page would otherwise overflow the stack.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

inline constexpr int kMaxDepth = 128;

// Compact text ("{"a":1}") with invalid UTF-8 replaced.
std::string dump(const Json& j);
std::string dump(const OJson& j);
std::string dump_pretty(const Json& j);

// Lenient parse: nullopt on any syntax error, trailing characters or nesting
// deeper than kMaxDepth.
std::optional<Json> parse(std::string_view text);

// Strict parse: fails on syntax errors, on duplicate keys inside any object and
// on nesting deeper than kMaxDepth.
Result<Json> parse_strict(std::string_view text);
Result<OJson> parse_strict_ordered(std::string_view text);
// As parse_strict, but only the top-level object's own keys must be unique:
// for a record whose unknown members and nested documents are passed on as
// received (the last repeat wins inside those, as in any generic document).
Result<Json> parse_strict_top_level(std::string_view text);

// A short description of a JSON value's type and value, used in argument errors
// ("integer `5`", "string \"x\"", "null", "a map").
std::string describe_value(const Json& j);

}  // namespace zorv
