#pragma once
// The subscription download: request path from the login's subscription URL
// or the account id, the rule-set header, judging each answer, the usage,
// notice, line-map and line-role headers, and the conditional refresh.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/engine.h"
#include "api/types.h"

namespace zorv::api {

struct SubFetch {
  std::string body;
  std::optional<std::string> notice;
  std::optional<int64_t> expire;
  uint64_t total = 0;
  uint64_t used = 0;
  uint32_t attempts = 0;
  uint8_t endpoint_kind = static_cast<uint8_t>(EndpointKind::Unknown);
};

struct SubUnreachable {
  uint32_t attempts = 0;
  FailureClass cls = FailureClass::Other;
};
struct SubRejected {
  uint16_t http = 0;
  std::string message;
};
using SubFetchError = std::variant<SubUnreachable, SubRejected>;
// "Unreachable { attempts: 3, class: Timeout }", "Rejected { http: 404, message: \"…\" }".
std::string debug_text(const SubFetchError& e);

using SubFetchResult = std::variant<SubFetch, SubFetchError>;

struct NotModified {};
struct Fresh {
  std::string body;
  std::optional<std::string> etag;
};
using ConditionalFetch = std::variant<NotModified, Fresh>;
struct ConditionalFailure {
  SubFetchError error;  // always unreachable
  uint16_t status = 0;  // of the answer; 0 when no base answered
};
using ConditionalResult = std::variant<ConditionalFetch, ConditionalFailure>;

struct Userinfo {
  std::optional<int64_t> expire;
  uint64_t total = 0;
  uint64_t used = 0;
};
Userinfo parse_userinfo(std::string_view value);

std::string sub_path(std::string_view user_uuid, const std::optional<std::string>& sub_url);

// The requests themselves are the client's (client.h).
}  // namespace zorv::api
