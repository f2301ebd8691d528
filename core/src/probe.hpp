// URL tests through an outbound: the delay of an HTTP(S) request, as groups and the
// controller measure it.
#pragma once
#include <functional>

#include "outbound.hpp"

namespace zc {

struct ProbeResult {
  enum Kind { success, timeout, dial_error, http_error, cancelled, unknown };
  Kind kind = unknown;
  int delay_ms = 0;
  std::string error;
  int64_t started = 0;  // Unix seconds when the test began
};

constexpr const char* kDefaultTestUrl = "https://www.gstatic.com/generate_204";

// A test URL as the probe sends it. Test URLs reach us from the controller, i.e. from
// whoever can make a request to it, and end up in a request line we write to a server:
// only absolute http/https URLs pass, nothing that could end or split that line (no
// control characters, literal or percent-encoded), and what is sent is rebuilt from the
// parsed parts rather than copied.
struct TestUrl {
  bool tls = false;
  std::string host;  // lower case; an IPv6 literal without brackets
  uint16_t port = 0;
  std::string target;  // path and query, percent-encoded, starts with '/'
  bool host_is_v6 = false;
  std::string authority() const;  // host[:port] as the Host header carries it
  std::string str() const;
};

// The parsed URL, or nullopt with the reason in `why`.
std::optional<TestUrl> parse_test_url(std::string_view s, std::string* why = nullptr);

awaitable<ProbeResult> url_test(Outbound& via, const std::string& url, std::chrono::milliseconds timeout);

// Runs every task at once on the current executor and returns when all have ended.
awaitable<void> run_all(std::vector<std::function<awaitable<void>()>> tasks);

}  // namespace zc
