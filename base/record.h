#pragma once
// A table-driven reader for the members of a JSON record: each row names a
// member, whether it must be there, and the function that checks and stores
// its value. The rows are read in table order and the first failure is the
// answer, so a reader's error is decided by its table, not by the order its
// code happens to look at members. The row's function words its own type
// error: each record keeps the messages its readers have always given.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zorv::record {

enum class Presence {
  Required,        // missing: "missing field `key`"
  Optional,        // missing: skipped
  OptionalOrNull,  // missing or null: skipped
};

template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  // Checks the member's value and stores it in the record; the error text
  // when it does not fit.
  std::optional<std::string> (*read)(std::string_view key, const Json& value, R& out);
};

inline std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// Reads the rows of `fields` from `object` (a JSON object) into `out`.
template <class R, std::size_t N>
std::optional<std::string> read(const Json& object, R& out, const Field<R> (&fields)[N]) {
  for (const auto& f : fields) {
    auto it = object.find(std::string(f.key));
    if (it == object.end() || (f.presence == Presence::OptionalOrNull && it->is_null())) {
      if (f.presence == Presence::Required) return missing_field(f.key);
      continue;
    }
    if (auto e = f.read(f.key, *it, out)) return e;
  }
  return std::nullopt;
}

}  // namespace zorv::record
