#pragma once
// The control-plane client: identity headers, time-outs and the extra trusted
// roots of the deployment; and the client object that owns the request state
// (bases, sticky base, refresh gate) and carries every request.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/account.h"
#include "api/bases.h"
#include "api/data_dir.h"
#include "api/engine.h"
#include "api/http.h"
#include "api/install_id.h"
#include "api/local_core.h"
#include "api/subscription.h"
#include "base/clock.h"

namespace zorv::api {

inline constexpr const char* kCapabilities = "local_inbound_v1,config_revision_v1,path_observation_v1,line_roles_v1";
// Every answer of the control plane is read within this time (head and body)
// and up to this size: a hostile or broken server costs bounded time and
// memory, and a longer answer fails as one that broke off, with the
// operation's own parse-failure text.
inline constexpr long kPanelTotalTimeoutMs = 15000;
inline constexpr size_t kAnswerMaxBytes = 512 * 1024;
// The subscription alone may be larger: every line of the account.
inline constexpr size_t kSubscriptionMaxBytes = 4 * 1024 * 1024;

// Headers ("x-zorv-client", "x-zorv-capabilities", "x-zorv-device" with
// `device_id`), a 15 s total time-out, the answer size bound, the configured
// connect time-out and every usable root. No proxy choice: callers switch proxies off or set one.
http::ClientSettings panel_client_builder(const ClientConfig& config, const std::string& device_id);

// The same, routed through the local mixed inbound of `core`; none when the
// core is not connected or has no listen port yet.
std::optional<http::ClientSettings> panel_client_via_local(const LocalCore& core, const ClientConfig& config,
                                                           const std::string& device_id);

// The certificates of `table` that parse, in table order.
std::vector<std::string> usable_roots(const std::vector<std::string>& table);

struct ClientOptions {
  // The refresh gate answers a repeated renewal of the same token for this long.
  std::chrono::milliseconds refresh_gate_window{60000};
  // Told of every accepted subscription download; none: nothing is recorded.
  SubscriptionRecorder* recorder = nullptr;
  // Every time-out, pause and interval of the client.
  const Clock* clock = &real_clock();
};

// One per process in the application (the composition root builds it); each
// test builds its own.
class Client {
 public:
  Client(const LocalCore& core, ClientConfig& config, ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Bases& bases() { return bases_; }
  install_id::InstallId& install_id() { return install_id_; }
  const LocalCore& core() const { return core_; }
  ClientConfig& config() { return config_; }
  const Clock& clock() const { return *options_.clock; }

  // The request engine (engine.cpp).
  std::variant<http::Response, FailureClass> one_attempt(const std::string& base, const RequestPlan& req,
                                                         std::chrono::milliseconds timeout);
  SendResult send_over_bases_h(const std::vector<std::string>& candidates, const RequestPlan& req,
                               const AttemptSettings& settings);
  SendResult send_with_fallback_h(std::string_view api_base, const RequestPlan& req,
                                  const std::vector<std::string>& exclude);
  // Every answer, whatever its status; no base reachable is the connect message.
  ApiResult<http::Response> send_with_fallback(std::string_view api_base, std::string_view method,
                                               std::string_view path, const std::optional<std::string>& bearer,
                                               const std::optional<std::string>& json_body);

  // Sign-in and session (account.cpp).
  ApiResult<LoginResp> login(const std::string& api_base, const std::string& email, const std::string& password,
                             const std::optional<std::string>& totp_code);
  ApiResult<LoginResp> verify_email_code(const std::string& api_base, const std::string& email,
                                         const std::string& code);
  ApiResult<RegisterResp> register_account(const std::string& api_base, const std::string& email,
                                           const std::string& password);
  // Through the refresh gate: one renewal at a time, a repeat of the same
  // token within the window gets the same answer.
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
  Ping ping_api(const std::string& api_base);

  // Support and uploads.
  ApiResult<Json> post_support_json(const std::string& api_base, const std::optional<std::string>& bearer,
                                    const std::string& path, const Json& body);
  ApiResult<Json> post_client_events(const std::string& api_base, const std::optional<std::string>& bearer,
                                     const Json& body);

  // The subscription download (subscription.cpp).
  http::Headers subscription_headers() const;
  SubFetchResult fetch_subscription_at(std::string_view api_base, const std::string& path);
  SubFetchResult fetch_subscription_full(std::string_view api_base, std::string_view user_uuid,
                                         const std::optional<std::string>& sub_url);
  SubFetchResult fetch_subscription_backup(std::string_view api_base, std::string_view user_uuid,
                                           const std::optional<std::string>& sub_url);
  ConditionalResult conditional_at(std::string_view api_base, const std::string& path,
                                   const std::optional<std::string>& etag);
  ConditionalResult fetch_subscription_conditional(std::string_view api_base, std::string_view user_uuid,
                                                   const std::optional<std::string>& sub_url,
                                                   const std::optional<std::string>& etag);

  // Hands an accepted subscription download to the recorder, if any.
  void record_download(const std::string& text, const std::optional<std::string>& path_map,
                       const std::optional<std::string>& line_roles);

 private:
  struct GateEntry {
    std::string token;
    Clock::time_point at;
    RefreshResp answer;
  };

  ApiResult<http::Response> send(const std::string& api_base, const char* method, const std::string& path,
                                 const std::optional<std::string>& bearer, const std::optional<Json>& body);
  void adopt_login(const LoginResp& r);
  std::optional<std::pair<http::ClientSettings, http::Request>> prepare(const std::string& base,
                                                                        const RequestPlan& plan);
  void start_attempt(http::Multi& multi, const std::string& base, const RequestPlan& plan,
                     std::chrono::milliseconds timeout);
  SendResult hedged_race(const std::vector<std::string>& list, const RequestPlan& plan, const AttemptSettings& s);
  SendResult sequential_walk(const std::vector<std::string>& list, const RequestPlan& plan, const AttemptSettings& s);

  const LocalCore& core_;
  ClientConfig& config_;
  ClientOptions options_;
  install_id::InstallId install_id_;
  Bases bases_;
  std::mutex gate_mu_;  // REFRESH_GATE: held across the renewal request
  std::optional<GateEntry> gate_;
};

}  // namespace zorv::api
