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

awaitable<ProbeResult> url_test(Outbound& via, const std::string& url, std::chrono::milliseconds timeout);

// Runs every task at once on the current executor and returns when all have ended.
awaitable<void> run_all(std::vector<std::function<awaitable<void>()>> tasks);

}  // namespace zc
