#include "json_strict.h"

#include <set>
#include <vector>

namespace lkgc::detail {

namespace {

using json = nlohmann::json;

// Builds the DOM like nlohmann's own SAX DOM parser, but refuses a key that
// was already seen in the same object.
class StrictSax {
 public:
  explicit StrictSax(std::string& error) : error_(error) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    frames_.push_back(Frame{json::object(), {}, {}});
    return true;
  }
  bool key(json::string_t& k) {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) {
      error_ = "duplicate key \"" + k + "\"";
      return false;
    }
    f.pending_key = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    frames_.push_back(Frame{json::array(), {}, {}});
    return true;
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  json take() { return std::move(root_); }

 private:
  struct Frame {
    json value;
    std::set<std::string> keys;
    std::string pending_key;
  };

  bool put(json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.is_object()) {
      f.value[f.pending_key] = std::move(v);
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    json v = std::move(frames_.back().value);
    frames_.pop_back();
    return put(std::move(v));
  }

  std::string& error_;
  std::vector<Frame> frames_;
  json root_;
};

}  // namespace

std::optional<json> parse_strict(std::string_view text, std::string& error) {
  StrictSax sax(error);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& ex) {
    error = ex.what();
    return std::nullopt;
  }
  if (!ok) {
    if (error.empty()) error = "invalid JSON";
    return std::nullopt;
  }
  return sax.take();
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

}  // namespace lkgc::detail
