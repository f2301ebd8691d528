#pragma once
// The request engine: one logical request over the candidate bases. GETs race
// (a new start every 2 s while fewer than three are open, 20 s in all); other
// methods walk the list one base at a time (60 s in all).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/errors.h"
#include "api/http.h"
#include "api/types.h"
#include "base/json.h"

namespace zorv::api {

struct AttemptSettings {
  std::chrono::milliseconds attempt_timeout;
  std::chrono::milliseconds last_attempt_timeout;
  std::chrono::milliseconds hedge_interval;  // 0: sequential walk
  std::chrono::milliseconds budget;
  unsigned max_in_flight;
  bool hedged;
};
AttemptSettings settings_for(std::string_view method);
// A 429 or 5xx GET answer is asked once more after this pause.
inline constexpr std::chrono::milliseconds kRepeatDelay{1500};

struct Sent {
  http::Response response;
  std::string base;  // as it stood in the candidate list, "tunnel+" included
  uint32_t attempts = 0;
};
struct Unreachable {
  uint32_t attempts = 0;
  FailureClass cls = FailureClass::Other;
};
using SendResult = std::variant<Sent, Unreachable>;

struct RequestPlan {
  std::string method = "GET";
  std::string path;
  std::optional<std::string> bearer;
  std::optional<std::string> body;  // JSON text, sent with the JSON content type
  http::Headers headers;
  // Only the answer's head is wanted: the transfer ends once it is in.
  bool head_only = false;
  // In place of the client's answer size bound.
  std::optional<size_t> max_body_bytes;
};

bool soft_failure(std::string_view method, const http::Response& resp);

}  // namespace zorv::api
