// Command bodies of the account, content, subscription and support commands:
// read the arguments, call the operation, shape the answer or the error.
#include "api/commands.h"

#include "api/account.h"
#include "api/subscription.h"
#include "app/args.h"
#include "app/dispatcher.h"
#include "app/records.h"

namespace zorv::api {

namespace {

using app::CallContext;
using app::Mode;
using app::Reply;

Reply cmd_error(const ApiError& e) { return Reply{false, dump(cmd_error_json(cmd_error_from(e)))}; }
Reply plain_error(const ApiError& e) { return app::reply_err(e.message()); }

template <typename T>
Reply record_or(const ApiResult<T>& r, Reply (*on_error)(const ApiError&)) {
  if (!r.ok()) return on_error(r.error());
  return app::reply_ok(to_json(r.value()));
}

Reply json_or(const ApiResult<Json>& r, Reply (*on_error)(const ApiError&)) {
  if (!r.ok()) return on_error(r.error());
  return app::reply_ok(r.value());
}

void reg(std::string_view name, app::Handler h) { app::register_command({name, Mode::Async, std::move(h)}); }

// A GET of the reading family with a bearer token.
void reg_read(std::string_view name, const char* path, const char* parse_text, const char* fallback,
              Reply (*on_error)(const ApiError&)) {
  reg(name, [name, path, parse_text, fallback, on_error](CallContext& c) {
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", name));
    ZORV_ARG(token, app::arg_string(c.args, "accessToken", name));
    return json_or(get_json(api_base, path, token, parse_text, fallback), on_error);
  });
}

void register_session() {
  reg("cmd_login", [](CallContext& c) {
    const char* n = "cmd_login";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(email, app::arg_string(c.args, "email", n));
    ZORV_ARG(password, app::arg_string(c.args, "password", n));
    ZORV_ARG(totp, app::arg_opt_string(c.args, "totpCode", n));
    return record_or(login(api_base, email, password, totp), cmd_error);
  });
  reg("cmd_verify_code", [](CallContext& c) {
    const char* n = "cmd_verify_code";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(email, app::arg_string(c.args, "email", n));
    ZORV_ARG(code, app::arg_string(c.args, "code", n));
    return record_or(verify_email_code(api_base, email, code), cmd_error);
  });
  reg("cmd_register", [](CallContext& c) {
    const char* n = "cmd_register";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(email, app::arg_string(c.args, "email", n));
    ZORV_ARG(password, app::arg_string(c.args, "password", n));
    return record_or(register_account(api_base, email, password), plain_error);
  });
  reg("cmd_refresh", [](CallContext& c) {
    const char* n = "cmd_refresh";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(token, app::arg_string(c.args, "refreshToken", n));
    return record_or(refresh(api_base, token), cmd_error);
  });
}

void register_security() {
  reg("cmd_resend_verification", [](CallContext& c) {
    const char* n = "cmd_resend_verification";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(email, app::arg_string(c.args, "email", n));
    return json_or(post_no_answer(api_base, "/api/v1/auth/resend-verification", std::nullopt,
                                  Json{{"email", email}}, "重发失败，请稍后重试"),
                   cmd_error);
  });
  reg("cmd_request_password_reset", [](CallContext& c) {
    const char* n = "cmd_request_password_reset";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(email, app::arg_string(c.args, "email", n));
    return json_or(post_no_answer(api_base, "/api/v1/auth/password-reset", std::nullopt, Json{{"email", email}},
                                  "发送失败，请稍后重试"),
                   plain_error);
  });
  reg("cmd_change_password", [](CallContext& c) {
    const char* n = "cmd_change_password";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(token, app::arg_string(c.args, "accessToken", n));
    ZORV_ARG(current, app::arg_string(c.args, "currentPassword", n));
    ZORV_ARG(next, app::arg_string(c.args, "newPassword", n));
    return json_or(post_no_answer(api_base, "/api/v1/auth/change-password", token,
                                  Json{{"current_password", current}, {"new_password", next}},
                                  "改密码失败，请稍后重试"),
                   plain_error);
  });
  reg("cmd_sso_code", [](CallContext& c) {
    const char* n = "cmd_sso_code";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(token, app::arg_string(c.args, "accessToken", n));
    return json_or(post_json_answer(api_base, "/api/v1/auth/sso/code", token, "sso code: parse", "获取登录码失败"),
                   plain_error);
  });
  reg("cmd_setup_2fa", [](CallContext& c) {
    const char* n = "cmd_setup_2fa";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(token, app::arg_string(c.args, "accessToken", n));
    return json_or(post_json_answer(api_base, "/api/v1/auth/2fa/setup", token, "2fa setup: parse", "2FA 初始化失败"),
                   plain_error);
  });
  for (auto [name, path, fallback] :
       {std::tuple{"cmd_enable_2fa", "/api/v1/auth/2fa/enable", "验证码错误，开启失败"},
        std::tuple{"cmd_disable_2fa", "/api/v1/auth/2fa/disable", "验证码错误，关闭失败"}}) {
    std::string_view cmd = name;
    reg(cmd, [cmd, path, fallback](CallContext& c) {
      ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", cmd));
      ZORV_ARG(token, app::arg_string(c.args, "accessToken", cmd));
      ZORV_ARG(code, app::arg_string(c.args, "code", cmd));
      return json_or(post_no_answer(api_base, path, token, Json{{"code", code}}, fallback), plain_error);
    });
  }
}

void register_content() {
  reg_read("cmd_fetch_user", "/api/v1/user/me", "me: parse", "登录已过期", cmd_error);
  reg_read("cmd_fetch_announcements", "/api/v1/announcements/active", "announcements: parse", "拉取公告失败",
           plain_error);
  reg_read("cmd_fetch_node_catalog", "/api/v1/nodes/catalog", "node catalog: parse", "拉取线路目录失败",
           plain_error);
  reg_read("cmd_community", "/api/v1/community", "community: parse", "获取用户群信息失败", plain_error);
  reg_read("cmd_list_devices", "/api/v1/user/me/devices", "devices: parse", "拉取设备失败", plain_error);
  reg("cmd_fetch_plans", [](CallContext& c) {
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", "cmd_fetch_plans"));
    return json_or(get_json(api_base, "/api/v1/plans", std::nullopt, "plans: parse", "拉取套餐失败"), plain_error);
  });
  reg("cmd_kick_device", [](CallContext& c) {
    const char* n = "cmd_kick_device";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(token, app::arg_string(c.args, "accessToken", n));
    ZORV_ARG(device, app::arg_string(c.args, "deviceId", n));
    return json_or(kick_device(api_base, token, device), plain_error);
  });
  reg("cmd_refresh_client_config", [](CallContext& c) {
    const char* n = "cmd_refresh_client_config";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(token, app::arg_opt_string(c.args, "accessToken", n));
    auto cfg = zorv_refresh_client_config(api_base, token);
    return cfg ? app::reply_ok(*cfg) : app::reply_null();
  });
  reg("cmd_ping_api", [](CallContext& c) {
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", "cmd_ping_api"));
    auto p = ping_api(api_base);
    return app::reply_ok_text(app::write(app::SiteProbe{p.ok, p.status, p.latency_ms, p.reason}));
  });
  reg("cmd_fetch_subscription", [](CallContext& c) {
    const char* n = "cmd_fetch_subscription";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(uuid, app::arg_string(c.args, "userUuid", n));
    ZORV_ARG(sub_url, app::arg_opt_string(c.args, "subUrl", n));
    auto r = fetch_subscription_full(api_base, uuid, sub_url);
    if (auto* f = std::get_if<SubFetch>(&r)) return app::reply_ok(Json(f->body));
    const auto& e = std::get<SubFetchError>(r);
    if (auto* rej = std::get_if<SubRejected>(&e)) return app::reply_err(rej->message);
    return app::reply_err(connect_message());
  });
}

void register_support() {
  reg("cmd_client_diagnose", [](CallContext& c) {
    const char* n = "cmd_client_diagnose";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(token, app::arg_string(c.args, "accessToken", n));
    ZORV_ARG(report, app::arg_any(c.args, "report", n));
    auto body = diagnose_body(report);
    if (!body.ok()) return cmd_error(body.error());
    return json_or(post_support_json(api_base, token, "/api/v1/client/diagnose", body.value()), cmd_error);
  });
  reg("cmd_support_message", [](CallContext& c) {
    const char* n = "cmd_support_message";
    ZORV_ARG(api_base, app::arg_string(c.args, "apiBase", n));
    ZORV_ARG(token, app::arg_string(c.args, "accessToken", n));
    ZORV_ARG(text, app::arg_string(c.args, "text", n));
    ZORV_ARG(diagnose, app::arg_opt_any(c.args, "diagnose", n));
    auto body = support_message_body(text, diagnose);
    if (!body.ok()) return cmd_error(body.error());
    return json_or(post_support_json(api_base, token, "/api/v1/support/message", body.value()), cmd_error);
  });
}

}  // namespace

void register_commands() {
  static bool done = false;
  if (done) return;
  done = true;
  register_session();
  register_security();
  register_content();
  register_support();
}

}  // namespace zorv::api
