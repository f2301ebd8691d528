#pragma once
// The records of the account, content and support operations (the requests
// themselves are the client's, client.h), read strictly.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/errors.h"
#include "base/json.h"

namespace zorv::api {

struct LoginResp {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
  uint64_t user_id = 0;
  std::string email;
  std::vector<std::string> bootstrap_endpoints;
  std::optional<Json> client_config;
  std::optional<std::string> subscription_url;
};
struct RegisterResp {
  uint64_t user_id = 0;
  bool need_email_verified = false;
};
struct RefreshResp {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
};

OJson to_json(const LoginResp& r);
OJson to_json(const RegisterResp& r);
OJson to_json(const RefreshResp& r);

// Strict readers: one JSON object, no repeated key, exact types.
Result<LoginResp> read_login_resp(std::string_view body);
Result<RegisterResp> read_register_resp(std::string_view body);
Result<RefreshResp> read_refresh_resp(std::string_view body);

struct Ping {
  bool ok = false;
  uint16_t status = 0;
  uint64_t latency_ms = 0;
  std::optional<std::string> reason;
};

// Support and uploads.
inline constexpr size_t kDiagnoseMaxBytes = 16384;
inline constexpr size_t kSupportTextMaxChars = 2000;
ApiResult<Json> diagnose_body(const Json& report);
ApiResult<Json> support_message_body(const std::string& text, const std::optional<Json>& diagnose);

}  // namespace zorv::api
