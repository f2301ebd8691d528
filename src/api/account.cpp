#include "api/account.h"

#include <mutex>

#include "api/client.h"
#include "base/identity.h"
#include "base/record.h"
#include "base/text.h"

namespace zorv::api {

namespace {

bool is_2xx(uint16_t s) { return s >= 200 && s <= 299; }

// The body as one JSON object that names none of its own keys twice.
Result<Json> strict_object(std::string_view body) {
  // Only the record's own level counts: `client_config` and unknown members
  // are passed on as received, so repeats deeper down are the server's business.
  auto doc = parse_strict_top_level(body);
  if (!doc.ok()) return doc;
  if (!doc->is_object()) return Error("expected a JSON object");
  return doc;
}

// Row readers of the answer records: exact types, the control plane's wording.
std::string type_error(std::string_view key, const char* expected) {
  return "invalid type for `" + std::string(key) + "`, expected " + expected;
}

template <class R, std::string R::*M>
std::optional<std::string> string_member(std::string_view key, const Json& v, R& r) {
  if (!v.is_string()) return type_error(key, "a string");
  r.*M = v.get<std::string>();
  return std::nullopt;
}

template <class R, uint64_t R::*M>
std::optional<std::string> u64_member(std::string_view key, const Json& v, R& r) {
  if (!v.is_number_unsigned()) return type_error(key, "u64");
  r.*M = v.get<uint64_t>();
  return std::nullopt;
}

template <class R, int64_t R::*M>
std::optional<std::string> i64_member(std::string_view key, const Json& v, R& r) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return "`" + std::string(key) + "` too large";
    r.*M = static_cast<int64_t>(v.get<uint64_t>());
    return std::nullopt;
  }
  if (!v.is_number_integer()) return type_error(key, "i64");
  r.*M = v.get<int64_t>();
  return std::nullopt;
}

template <class R, bool R::*M>
std::optional<std::string> bool_member(std::string_view key, const Json& v, R& r) {
  if (!v.is_boolean()) return type_error(key, "a boolean");
  r.*M = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> endpoints_member(std::string_view key, const Json& v, LoginResp& r) {
  if (!v.is_array()) return type_error(key, "a sequence");
  for (const auto& e : v) {
    if (!e.is_string()) return "invalid type in `" + std::string(key) + "`, expected a string";
    r.bootstrap_endpoints.push_back(e.get<std::string>());
  }
  return std::nullopt;
}

std::optional<std::string> client_config_member(std::string_view, const Json& v, LoginResp& r) {
  r.client_config = v;
  return std::nullopt;
}

std::optional<std::string> subscription_url_member(std::string_view key, const Json& v, LoginResp& r) {
  if (!v.is_string()) return type_error(key, "a string");
  r.subscription_url = v.get<std::string>();
  return std::nullopt;
}

using record::Presence;

constexpr record::Field<LoginResp> kLoginFields[] = {
    {"access_token", Presence::Required, string_member<LoginResp, &LoginResp::access_token>},
    {"refresh_token", Presence::Required, string_member<LoginResp, &LoginResp::refresh_token>},
    {"expires_in", Presence::Required, i64_member<LoginResp, &LoginResp::expires_in>},
    {"user_id", Presence::Required, u64_member<LoginResp, &LoginResp::user_id>},
    {"email", Presence::Required, string_member<LoginResp, &LoginResp::email>},
    {"bootstrap_endpoints", Presence::Optional, endpoints_member},
    {"client_config", Presence::OptionalOrNull, client_config_member},
    {"subscription_url", Presence::OptionalOrNull, subscription_url_member},
};

constexpr record::Field<RegisterResp> kRegisterFields[] = {
    {"user_id", Presence::Required, u64_member<RegisterResp, &RegisterResp::user_id>},
    {"need_email_verified", Presence::Required, bool_member<RegisterResp, &RegisterResp::need_email_verified>},
};

constexpr record::Field<RefreshResp> kRefreshFields[] = {
    {"access_token", Presence::Required, string_member<RefreshResp, &RefreshResp::access_token>},
    {"refresh_token", Presence::Required, string_member<RefreshResp, &RefreshResp::refresh_token>},
    {"expires_in", Presence::Required, i64_member<RefreshResp, &RefreshResp::expires_in>},
};

// One strict object read through its table.
template <class R, std::size_t N>
Result<R> read_answer(std::string_view body, const record::Field<R> (&fields)[N]) {
  auto o = strict_object(body);
  if (!o.ok()) return std::move(o).error();
  R r;
  if (auto e = record::read(*o, r, fields)) return Error(std::move(*e));
  return r;
}

template <typename T>
ApiResult<T> judge(ApiResult<http::Response> sent, Result<T> (*reader)(std::string_view), const char* parse_text,
                   const char* fallback) {
  if (!sent.ok()) return std::move(sent).error();
  const auto& resp = sent.value();
  if (!is_2xx(resp.status)) return http_error(resp, fallback);
  if (resp.body_error) return ApiError(*resp.body_error).context(parse_text);
  auto rec = reader(resp.body);
  if (!rec.ok()) return ApiError(rec.error().full()).context(parse_text);
  return std::move(rec).value();
}

}  // namespace

OJson to_json(const LoginResp& r) {
  OJson j;
  j["access_token"] = r.access_token;
  j["refresh_token"] = r.refresh_token;
  j["expires_in"] = r.expires_in;
  j["user_id"] = r.user_id;
  j["email"] = r.email;
  j["bootstrap_endpoints"] = r.bootstrap_endpoints;
  // Written as received, keys in byte order like every generic document.
  j["client_config"] = r.client_config ? OJson::parse(dump(*r.client_config)) : OJson(nullptr);
  j["subscription_url"] = r.subscription_url ? OJson(*r.subscription_url) : OJson(nullptr);
  return j;
}

OJson to_json(const RegisterResp& r) {
  OJson j;
  j["user_id"] = r.user_id;
  j["need_email_verified"] = r.need_email_verified;
  return j;
}

OJson to_json(const RefreshResp& r) {
  OJson j;
  j["access_token"] = r.access_token;
  j["refresh_token"] = r.refresh_token;
  j["expires_in"] = r.expires_in;
  return j;
}

Result<LoginResp> read_login_resp(std::string_view body) { return read_answer(body, kLoginFields); }

Result<RegisterResp> read_register_resp(std::string_view body) { return read_answer(body, kRegisterFields); }

Result<RefreshResp> read_refresh_resp(std::string_view body) { return read_answer(body, kRefreshFields); }

// Sends one request and returns the answer, or the engine's error.
ApiResult<http::Response> Client::send(const std::string& api_base, const char* method, const std::string& path,
                                       const std::optional<std::string>& bearer, const std::optional<Json>& body) {
  std::optional<std::string> text;
  if (body) text = dump(*body);
  return send_with_fallback(api_base, method, path, bearer, text);
}

// Pushed bases and configuration that come with a sign-in.
void Client::adopt_login(const LoginResp& r) {
  bool cfg_has_bases = false;
  if (r.client_config && r.client_config->is_object()) {
    auto it = r.client_config->find("bootstrap_endpoints");
    cfg_has_bases = it != r.client_config->end() && it->is_array() && !it->empty();
  }
  if (!cfg_has_bases) bases_.adopt_bootstrap_endpoints(r.bootstrap_endpoints, std::nullopt);
  if (r.client_config && r.client_config->is_object()) bases_.persist_client_config_response(*r.client_config);
}

ApiResult<LoginResp> Client::login(const std::string& api_base, const std::string& email, const std::string& password,
                                   const std::optional<std::string>& totp_code) {
  Json body{{"email", email}, {"password", password}};
  if (totp_code) body["totp_code"] = *totp_code;
  auto r = judge<LoginResp>(send(api_base, "POST", "/api/v1/auth/login", std::nullopt, body), read_login_resp,
                            "login: parse", "登录失败，请稍后重试");
  if (r.ok()) adopt_login(r.value());
  return r;
}

ApiResult<LoginResp> Client::verify_email_code(const std::string& api_base, const std::string& email,
                                               const std::string& code) {
  Json body{{"code", code}, {"email", email}};
  auto r = judge<LoginResp>(send(api_base, "POST", "/api/v1/auth/verify-code", std::nullopt, body), read_login_resp,
                            "verify_email_code: parse", "验证码不对或已过期");
  if (r.ok()) adopt_login(r.value());
  return r;
}

ApiResult<RegisterResp> Client::register_account(const std::string& api_base, const std::string& email,
                                                 const std::string& password) {
  Json body{{"email", email}, {"password", password}};
  return judge<RegisterResp>(send(api_base, "POST", "/api/v1/auth/register", std::nullopt, body), read_register_resp,
                             "register: parse", "注册失败，请稍后重试");
}

ApiResult<RefreshResp> Client::refresh(const std::string& api_base, const std::string& refresh_token) {
  std::lock_guard lk(gate_mu_);
  auto now = clock().now();
  // Keyed by the token: an answer is only ever repeated to the token it was issued for.
  if (gate_ && gate_->token == refresh_token && now - gate_->at < options_.refresh_gate_window) return gate_->answer;
  Json body{{"refresh_token", refresh_token}};
  auto r = judge<RefreshResp>(send(api_base, "POST", "/api/v1/auth/refresh", std::nullopt, body), read_refresh_resp,
                              "refresh: parse", "会话续期失败，请重新登录");
  if (r.ok()) gate_ = GateEntry{refresh_token, clock().now(), r.value()};
  return r;
}

ApiResult<Json> Client::post_no_answer(const std::string& api_base, const std::string& path,
                                       const std::optional<std::string>& bearer, const std::optional<Json>& body,
                                       const std::string& fallback) {
  auto sent = send(api_base, "POST", path, bearer, body);
  if (!sent.ok()) return std::move(sent).error();
  if (!is_2xx(sent->status)) return http_error(sent.value(), fallback);
  return Json(nullptr);
}

namespace {
ApiResult<Json> json_answer(ApiResult<http::Response> sent, const std::string& parse_text,
                            const std::string& fallback) {
  if (!sent.ok()) return std::move(sent).error();
  if (!is_2xx(sent->status)) return http_error(sent.value(), fallback);
  if (sent->body_error) return ApiError(*sent->body_error).context(parse_text);
  auto doc = parse(sent->body);
  if (!doc) return ApiError("not a JSON document").context(parse_text);
  return std::move(*doc);
}
}  // namespace

ApiResult<Json> Client::post_json_answer(const std::string& api_base, const std::string& path,
                                         const std::string& bearer, const std::string& parse_text,
                                         const std::string& fallback) {
  return json_answer(send(api_base, "POST", path, bearer, std::nullopt), parse_text, fallback);
}

ApiResult<Json> Client::get_json(const std::string& api_base, const std::string& path,
                                 const std::optional<std::string>& bearer, const std::string& parse_text,
                                 const std::string& fallback) {
  return json_answer(send(api_base, "GET", path, bearer, std::nullopt), parse_text, fallback);
}

ApiResult<Json> Client::kick_device(const std::string& api_base, const std::string& access_token,
                                    const std::string& device_id) {
  std::string seg = text::percent_encode_segment(device_id);
  if (!seg.empty() && seg.find_first_not_of('.') == std::string::npos) {
    std::string enc;
    for (size_t i = 0; i < seg.size(); ++i) enc += "%2E";
    seg = enc;
  }
  auto sent = send(api_base, "DELETE", "/api/v1/user/me/devices/" + seg, access_token, std::nullopt);
  if (!sent.ok()) return std::move(sent).error();
  if (!is_2xx(sent->status)) return http_error(sent.value(), "踢除设备失败");
  return Json(nullptr);
}

std::optional<Json> Client::zorv_refresh_client_config(const std::string& api_base,
                                                       const std::optional<std::string>& access_token) {
  std::optional<std::string> bearer;
  if (access_token) {
    auto t = text::trim_ws(*access_token);
    if (!t.empty()) bearer = std::string(t);
  }
  auto sent = send(api_base, "GET", "/api/v1/client/config", bearer, std::nullopt);
  if (!sent.ok() || !is_2xx(sent->status) || sent->body_error) return std::nullopt;
  auto doc = parse(sent->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  bases_.persist_client_config_response(*doc);
  return doc;
}

Ping Client::ping_api(const std::string& api_base) {
  auto began = std::chrono::steady_clock::now();
  // The time to the answer's head is what is measured: the plans list itself
  // is never downloaded.
  RequestPlan req;
  req.path = "/api/v1/plans";
  req.head_only = true;
  auto sent = send_with_fallback_h(api_base, req, {});
  Ping p;
  p.latency_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  if (auto* s = std::get_if<Sent>(&sent)) {
    if (is_2xx(s->response.status)) {
      p.ok = true;
      p.status = 200;
    } else {
      p.reason = "HTTP " + std::to_string(s->response.status);
    }
  } else {
    p.reason = connect_message();
  }
  return p;
}

ApiResult<Json> diagnose_body(const Json& report) {
  if (!report.is_object()) return ApiError("diagnose: not an object");
  Json body = report;
  body["platform"] = std::string(identity::kPlatform);
  body["client_version"] = std::string(identity::kVersion);
  if (dump(body).size() > kDiagnoseMaxBytes) return ApiError("diagnose: too large");
  return body;
}

ApiResult<Json> support_message_body(const std::string& text, const std::optional<Json>& diagnose) {
  std::string_view t = text::trim_ws(text);
  // Cut after 2000 characters (scalar values), not bytes.
  size_t chars = 0, i = 0;
  while (i < t.size() && chars < kSupportTextMaxChars) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    i = std::min(t.size(), i + n);
    ++chars;
  }
  t = t.substr(0, i);
  if (t.empty()) return ApiError("support: empty text");
  Json body{{"text", std::string(t)},
            {"platform", std::string(identity::kPlatform)},
            {"client_version", std::string(identity::kVersion)}};
  if (diagnose && !diagnose->is_null()) {
    auto d = diagnose_body(*diagnose);
    if (d.ok()) body["diagnose"] = std::move(d).value();
  }
  return body;
}

ApiResult<Json> Client::post_support_json(const std::string& api_base, const std::optional<std::string>& bearer,
                                          const std::string& path, const Json& body) {
  auto sent = send(api_base, "POST", path, bearer, body);
  if (!sent.ok()) return std::move(sent).error();
  // The support channel's own rate limit is worth telling apart from an outage.
  if (sent->status == 429) return ApiError(rate_limited_error(sent->body));
  if (is_2xx(sent->status)) {
    if (sent->body_error) return Json(nullptr);  // delivered; the answer's body adds nothing
    auto doc = parse(sent->body);
    return doc ? std::move(*doc) : Json(nullptr);
  }
  return http_error(sent.value(), "发送失败，请稍后重试");
}

ApiResult<Json> Client::post_client_events(const std::string& api_base, const std::optional<std::string>& bearer,
                                           const Json& body) {
  auto sent = send(api_base, "POST", "/api/v1/client/events", bearer, body);
  if (!sent.ok()) return std::move(sent).error();
  if (!is_2xx(sent->status)) return http_error(sent.value(), "上报失败");
  return Json(nullptr);
}

}  // namespace zorv::api
