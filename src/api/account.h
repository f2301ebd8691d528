#pragma once
// The account, content and support operations: one request each through the
// request engine, with the answer records read strictly.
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

// Sign-in and session.
ApiResult<LoginResp> login(const std::string& api_base, const std::string& email, const std::string& password,
                           const std::optional<std::string>& totp_code);
ApiResult<LoginResp> verify_email_code(const std::string& api_base, const std::string& email,
                                       const std::string& code);
ApiResult<RegisterResp> register_account(const std::string& api_base, const std::string& email,
                                         const std::string& password);
ApiResult<RefreshResp> refresh(const std::string& api_base, const std::string& refresh_token);

// Security.
ApiResult<Json> post_no_answer(const std::string& api_base, const std::string& path,
                               const std::optional<std::string>& bearer, const std::optional<Json>& body,
                               const std::string& fallback);
ApiResult<Json> post_json_answer(const std::string& api_base, const std::string& path, const std::string& bearer,
                                 const std::string& parse_text, const std::string& fallback);

// Reading family: GET, the answer's JSON document.
ApiResult<Json> get_json(const std::string& api_base, const std::string& path,
                         const std::optional<std::string>& bearer, const std::string& parse_text,
                         const std::string& fallback);
ApiResult<Json> kick_device(const std::string& api_base, const std::string& access_token,
                            const std::string& device_id);
std::optional<Json> zorv_refresh_client_config(const std::string& api_base,
                                               const std::optional<std::string>& access_token);
struct Ping {
  bool ok = false;
  uint16_t status = 0;
  uint64_t latency_ms = 0;
  std::optional<std::string> reason;
};
Ping ping_api(const std::string& api_base);

// Support and uploads.
inline constexpr size_t kDiagnoseMaxBytes = 16384;
inline constexpr size_t kSupportTextMaxChars = 2000;
ApiResult<Json> diagnose_body(const Json& report);
ApiResult<Json> support_message_body(const std::string& text, const std::optional<Json>& diagnose);
ApiResult<Json> post_support_json(const std::string& api_base, const std::optional<std::string>& bearer,
                                  const std::string& path, const Json& body);
ApiResult<Json> post_client_events(const std::string& api_base, const std::optional<std::string>& bearer,
                                   const Json& body);

namespace testing {
// The gate answers a repeated renewal of the same token for this long (60 s);
// tests shorten it instead of waiting a minute.
void set_refresh_gate_window(std::chrono::milliseconds window);
}  // namespace testing

}  // namespace zorv::api
