// The command bridge's admission: which calls reach the commands at all, and
// what an admitted call's body makes of its arguments. The web view and the
// request are only read for these fields, so no display is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.h"

using namespace zorv;
using namespace zorv::shell;

namespace {

constexpr std::string_view kToken = "4f1c0a9e";

// A call as our own page's top frame makes it.
CallSource from_our_page() {
  CallSource s;
  s.our_view = true;
  s.token = kToken;
  s.origin = kOrigin;
  s.page = "zorv://localhost/index.html";
  s.method = "POST";
  return s;
}

struct AdmissionCase {
  const char* what;
  void (*change)(CallSource&);
  bool admitted;
};

const AdmissionCase kAdmissionCases[] = {
    {"our page's top frame", [](CallSource&) {}, true},
    {"no Origin header (WebKit leaves it off for its own scheme)", [](CallSource& s) { s.origin.reset(); }, true},
    {"our page on another route", [](CallSource& s) { s.page = "zorv://localhost/#/home?x=1"; }, true},
    {"a web view that is not ours", [](CallSource& s) { s.our_view = false; }, false},
    {"no token", [](CallSource& s) { s.token.reset(); }, false},
    {"an empty token", [](CallSource& s) { s.token = ""; }, false},
    {"another token", [](CallSource& s) { s.token = "4f1c0a9f"; }, false},
    {"the token's prefix", [](CallSource& s) { s.token = kToken.substr(0, kToken.size() - 1); }, false},
    {"the token and more", [](CallSource& s) { s.token = "4f1c0a9e0"; }, false},
    {"a foreign origin", [](CallSource& s) { s.origin = "https://portal.example.net"; }, false},
    {"an origin that only starts like ours", [](CallSource& s) { s.origin = "zorv://localhost.example.net"; }, false},
    {"the opaque origin", [](CallSource& s) { s.origin = "null"; }, false},
    {"a view that has left our page", [](CallSource& s) { s.page = "https://portal.example.net/"; }, false},
    {"a page on a host that starts like ours", [](CallSource& s) { s.page = "zorv://localhost.example.net/"; }, false},
    {"a view with no page", [](CallSource& s) { s.page.reset(); }, false},
    {"a blank view", [](CallSource& s) { s.page = "about:blank"; }, false},
    {"GET", [](CallSource& s) { s.method = "GET"; }, false},
    {"post in lower case", [](CallSource& s) { s.method = "post"; }, false},
    {"no method", [](CallSource& s) { s.method.reset(); }, false},
};

// Hands out `body` in chunks of at most `chunk` bytes, then fails or ends.
ReadChunk reader(std::string body, size_t chunk, bool fail_at_end = false) {
  auto pos = std::make_shared<size_t>(0);
  auto data = std::make_shared<std::string>(std::move(body));
  return [=](char* buf, size_t cap) -> std::ptrdiff_t {
    size_t n = std::min({cap, chunk, data->size() - *pos});
    if (n == 0) return fail_at_end ? -1 : 0;
    std::memcpy(buf, data->data() + *pos, n);
    *pos += n;
    return static_cast<std::ptrdiff_t>(n);
  };
}

// {"a":1} padded with white space to exactly `size` bytes (cheap to parse).
std::string object_of_size(size_t size) {
  const std::string object = R"({"a":1})";
  return object + std::string(size - object.size(), ' ');
}

struct ArgumentsCase {
  const char* what;
  std::string body;
  size_t chunk;
  bool fail_at_end;
  std::optional<Json> args;  // admitted with these arguments, or refused with
  std::string error_prefix;  // a text that starts so
};

}  // namespace

TEST(BridgeAdmission, OnlyOurPagesTopFrameReachesTheCommands) {
  for (const auto& c : kAdmissionCases) {
    CallSource s = from_our_page();
    c.change(s);
    EXPECT_EQ(call_admitted(s, kToken), c.admitted) << c.what;
  }
}

TEST(BridgeAdmission, ArgumentsFromTheBody) {
  const std::vector<ArgumentsCase> cases = {
      {"no body", "", 64, false, Json::object(), ""},
      {"an empty object", "{}", 64, false, Json::object(), ""},
      {"an object in one-byte pieces", R"({"a":1,"b":[true,"x"]})", 1, false,
       Json{{"a", 1}, {"b", Json::array({true, "x"})}}, ""},
      {"an object at the size limit", object_of_size(kMaxBodyBytes), 65536, false, Json{{"a", 1}}, ""},
      {"one byte over the limit", object_of_size(kMaxBodyBytes + 1), 65536, false, std::nullopt,
       "command arguments too large (limit 16 MiB)"},
      {"a body that breaks off", R"({"a":)", 2, true, std::nullopt, "command arguments could not be read"},
      {"an array", "[1,2]", 64, false, std::nullopt, "malformed command arguments: expected a JSON object"},
      {"a string", R"("x")", 64, false, std::nullopt, "malformed command arguments: expected a JSON object"},
      {"null", "null", 64, false, std::nullopt, "malformed command arguments: expected a JSON object"},
      {"a cut-off object", R"({"a":)", 64, false, std::nullopt, "malformed command arguments: "},
      {"a duplicated key", R"({"a":1,"a":2})", 64, false, std::nullopt, "malformed command arguments: "},
      {"nesting deeper than any reader takes",
       R"({"a":)" + std::string(kMaxDepth + 8, '[') + std::string(kMaxDepth + 8, ']') + "}", 4096, false, std::nullopt,
       "malformed command arguments: "},
  };
  for (const auto& c : cases) {
    auto r = read_call_arguments(reader(c.body, c.chunk, c.fail_at_end));
    if (c.args) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().full();
      EXPECT_EQ(*r, *c.args) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().outermost().rfind(c.error_prefix, 0), 0u) << c.what << ": " << r.error().outermost();
      EXPECT_GT(r.error().outermost().size(), std::string_view("malformed command arguments: ").size()) << c.what;
    }
  }
}
