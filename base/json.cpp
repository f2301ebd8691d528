#include "base/json.h"

#include <set>
#include <vector>

namespace zorv {

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }
std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

std::optional<Json> parse(std::string_view text) {
  // The callback sees the depth of every container as it opens; one too deep
  // is dropped at once and fails the whole document.
  bool too_deep = false;
  Json::parser_callback_t guard = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
  if (too_deep || j.is_discarded()) return std::nullopt;
  return j;
}

namespace {

// Walks the document once before the real parse and records whether any object
// repeats a key; nlohmann's own parser silently keeps the last one.
class DuplicateKeyFinder : public nlohmann::json_sax<Json> {
 public:
  explicit DuplicateKeyFinder(bool top_level_only) : top_level_only_(top_level_only) {}
  bool duplicate = false;
  std::string duplicate_key;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (!enter()) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (top_level_only_ && depth_ != 1) return true;
    if (!keys_.back().insert(k).second) {
      duplicate = true;
      duplicate_key = k;
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    error_pos = pos;
    return false;
  }
  std::string error;
  std::size_t error_pos = 0;
  bool too_deep = false;

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool top_level_only_;
  int depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

template <typename J>
Result<J> strict(std::string_view text, bool top_level_only = false) {
  DuplicateKeyFinder finder(top_level_only);
  bool ok = Json::sax_parse(text.begin(), text.end(), &finder);
  if (finder.duplicate) return Error("duplicate field `" + finder.duplicate_key + "`");
  if (finder.too_deep)
    return Error("recursion limit exceeded: more than " + std::to_string(kMaxDepth) + " nested levels");
  if (!ok) return Error(finder.error.empty() ? std::string("invalid JSON") : finder.error);
  J j = J::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON");
  return j;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return strict<Json>(text); }
Result<OJson> parse_strict_ordered(std::string_view text) { return strict<OJson>(text); }
Result<Json> parse_strict_top_level(std::string_view text) { return strict<Json>(text, true); }

std::string describe_value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(j.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(j.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + dump(j) + "`";
    case Json::value_t::string:
      return "string " + dump(j);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace zorv
