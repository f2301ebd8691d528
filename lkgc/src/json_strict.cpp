#include "json_strict.h"

#include <limits>

namespace lkgc::detail {

namespace {

using json = nlohmann::json;

// Counts how often one key occurs directly in the top-level object; nested
// objects and every other key are not looked at.
class TopLevelKeyCounter {
 public:
  explicit TopLevelKeyCounter(std::string_view key) : key_(key) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    ++depth_;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth_ == 1 && k == key_) ++count_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::size_t count() const { return count_; }

 private:
  std::string_view key_;
  std::size_t depth_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

std::optional<json> read_single_field(std::string_view text, std::string_view key, std::string& error) {
  auto doc = parse_generic(text, error);
  if (!doc) return std::nullopt;
  if (!doc->is_object()) {
    error = "invalid type: expected an object";
    return std::nullopt;
  }
  auto it = doc->find(std::string(key));
  if (it == doc->end()) {
    error = "missing field `" + std::string(key) + "`";
    return std::nullopt;
  }
  // The DOM keeps only the last of repeated members, so count them apart.
  TopLevelKeyCounter counter(key);
  if (!json::sax_parse(text.begin(), text.end(), &counter) || counter.count() != 1) {
    error = "duplicate field `" + std::string(key) + "`";
    return std::nullopt;
  }
  return std::move(*it);
}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<json> parse_generic(std::string_view text, std::string& error) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& ex) {
    error = ex.what();
    return std::nullopt;
  }
}

bool read_i64(const nlohmann::json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;
}

}  // namespace lkgc::detail
