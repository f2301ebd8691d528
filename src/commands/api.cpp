// Command bodies of the account, content, subscription and support commands:
// read the arguments, call the operation, shape the answer or the error.
#include "api/client.h"
#include "commands/commands.h"
#include "dispatch/args.h"
#include "singbox/probes.h"

namespace zorv::commands {

namespace {

using namespace api;

using dispatch::CallContext;
using dispatch::Mode;
using dispatch::Reply;

Reply cmd_error(const ApiError& e) { return Reply{false, dump(cmd_error_json(cmd_error_from(e)))}; }
Reply plain_error(const ApiError& e) { return dispatch::reply_err(e.message()); }

template <typename T>
Reply record_or(const ApiResult<T>& r, Reply (*on_error)(const ApiError&)) {
  if (!r.ok()) return on_error(r.error());
  return dispatch::reply_ok(to_json(r.value()));
}

Reply json_or(const ApiResult<Json>& r, Reply (*on_error)(const ApiError&)) {
  if (!r.ok()) return on_error(r.error());
  return dispatch::reply_ok(r.value());
}

void reg(dispatch::CommandTable& t, std::string_view name, dispatch::Handler h) {
  t.add({name, Mode::Async, std::move(h)});
}

// A GET of the reading family with a bearer token.
void reg_read(dispatch::CommandTable& t, api::Client& cp, std::string_view name, const char* path,
              const char* parse_text, const char* fallback, Reply (*on_error)(const ApiError&)) {
  reg(t, name, [&cp, name, path, parse_text, fallback, on_error](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", name));
    ZORV_ARG(token, dispatch::arg_string(c.args, "accessToken", name));
    return json_or(cp.get_json(api_base, path, token, parse_text, fallback), on_error);
  });
}

// A POST with a bearer token and no body whose answer is the page's JSON.
void reg_post_read(dispatch::CommandTable& t, api::Client& cp, std::string_view name, const char* path,
                   const char* parse_text, const char* fallback) {
  reg(t, name, [&cp, name, path, parse_text, fallback](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", name));
    ZORV_ARG(token, dispatch::arg_string(c.args, "accessToken", name));
    return json_or(cp.post_json_answer(api_base, path, token, parse_text, fallback), plain_error);
  });
}

// A POST of {"email"} before any sign-in: no token, nothing in the answer.
void reg_email_post(dispatch::CommandTable& t, api::Client& cp, std::string_view name, const char* path,
                    const char* fallback, Reply (*on_error)(const ApiError&)) {
  reg(t, name, [&cp, name, path, fallback, on_error](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", name));
    ZORV_ARG(email, dispatch::arg_string(c.args, "email", name));
    return json_or(cp.post_no_answer(api_base, path, std::nullopt, Json{{"email", email}}, fallback), on_error);
  });
}

// A POST of {"code"} with a bearer token, nothing in the answer.
void reg_code_post(dispatch::CommandTable& t, api::Client& cp, std::string_view name, const char* path,
                   const char* fallback) {
  reg(t, name, [&cp, name, path, fallback](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", name));
    ZORV_ARG(token, dispatch::arg_string(c.args, "accessToken", name));
    ZORV_ARG(code, dispatch::arg_string(c.args, "code", name));
    return json_or(cp.post_no_answer(api_base, path, token, Json{{"code", code}}, fallback), plain_error);
  });
}

void register_session(dispatch::CommandTable& t, api::Client& cp) {
  reg(t, "cmd_login", [&cp](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", c.name));
    ZORV_ARG(email, dispatch::arg_string(c.args, "email", c.name));
    ZORV_ARG(password, dispatch::arg_string(c.args, "password", c.name));
    ZORV_ARG(totp, dispatch::arg_opt_string(c.args, "totpCode", c.name));
    return record_or(cp.login(api_base, email, password, totp), cmd_error);
  });
  reg(t, "cmd_verify_code", [&cp](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", c.name));
    ZORV_ARG(email, dispatch::arg_string(c.args, "email", c.name));
    ZORV_ARG(code, dispatch::arg_string(c.args, "code", c.name));
    return record_or(cp.verify_email_code(api_base, email, code), cmd_error);
  });
  reg(t, "cmd_register", [&cp](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", c.name));
    ZORV_ARG(email, dispatch::arg_string(c.args, "email", c.name));
    ZORV_ARG(password, dispatch::arg_string(c.args, "password", c.name));
    return record_or(cp.register_account(api_base, email, password), plain_error);
  });
  reg(t, "cmd_refresh", [&cp](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", c.name));
    ZORV_ARG(token, dispatch::arg_string(c.args, "refreshToken", c.name));
    return record_or(cp.refresh(api_base, token), cmd_error);
  });
}

void register_security(dispatch::CommandTable& t, api::Client& cp) {
  reg_email_post(t, cp, "cmd_resend_verification", "/api/v1/auth/resend-verification", "重发失败，请稍后重试",
                 cmd_error);
  reg_email_post(t, cp, "cmd_request_password_reset", "/api/v1/auth/password-reset", "发送失败，请稍后重试",
                 plain_error);
  reg(t, "cmd_change_password", [&cp](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", c.name));
    ZORV_ARG(token, dispatch::arg_string(c.args, "accessToken", c.name));
    ZORV_ARG(current, dispatch::arg_string(c.args, "currentPassword", c.name));
    ZORV_ARG(next, dispatch::arg_string(c.args, "newPassword", c.name));
    return json_or(
        cp.post_no_answer(api_base, "/api/v1/auth/change-password", token,
                          Json{{"current_password", current}, {"new_password", next}}, "改密码失败，请稍后重试"),
        plain_error);
  });
  reg_post_read(t, cp, "cmd_sso_code", "/api/v1/auth/sso/code", "sso code: parse", "获取登录码失败");
  reg_post_read(t, cp, "cmd_setup_2fa", "/api/v1/auth/2fa/setup", "2fa setup: parse", "2FA 初始化失败");
  reg_code_post(t, cp, "cmd_enable_2fa", "/api/v1/auth/2fa/enable", "验证码错误，开启失败");
  reg_code_post(t, cp, "cmd_disable_2fa", "/api/v1/auth/2fa/disable", "验证码错误，关闭失败");
}

void register_content(dispatch::CommandTable& t, api::Client& cp) {
  reg_read(t, cp, "cmd_fetch_user", "/api/v1/user/me", "me: parse", "登录已过期", cmd_error);
  reg_read(t, cp, "cmd_fetch_announcements", "/api/v1/announcements/active", "announcements: parse", "拉取公告失败",
           plain_error);
  reg_read(t, cp, "cmd_fetch_node_catalog", "/api/v1/nodes/catalog", "node catalog: parse", "拉取线路目录失败",
           plain_error);
  reg_read(t, cp, "cmd_community", "/api/v1/community", "community: parse", "获取用户群信息失败", plain_error);
  reg_read(t, cp, "cmd_list_devices", "/api/v1/user/me/devices", "devices: parse", "拉取设备失败", plain_error);
  reg(t, "cmd_fetch_plans", [&cp](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", c.name));
    return json_or(cp.get_json(api_base, "/api/v1/plans", std::nullopt, "plans: parse", "拉取套餐失败"), plain_error);
  });
  reg(t, "cmd_kick_device", [&cp](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", c.name));
    ZORV_ARG(token, dispatch::arg_string(c.args, "accessToken", c.name));
    ZORV_ARG(device, dispatch::arg_string(c.args, "deviceId", c.name));
    return json_or(cp.kick_device(api_base, token, device), plain_error);
  });
  reg(t, "cmd_refresh_client_config", [&cp](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", c.name));
    ZORV_ARG(token, dispatch::arg_opt_string(c.args, "accessToken", c.name));
    auto cfg = cp.zorv_refresh_client_config(api_base, token);
    return cfg ? dispatch::reply_ok(*cfg) : dispatch::reply_null();
  });
  reg(t, "cmd_ping_api", [&cp](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", c.name));
    auto p = cp.ping_api(api_base);
    return dispatch::reply_ok_text(singbox::write(singbox::SiteProbe{p.ok, p.status, p.latency_ms, p.reason}));
  });
  reg(t, "cmd_fetch_subscription", [&cp](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", c.name));
    ZORV_ARG(uuid, dispatch::arg_string(c.args, "userUuid", c.name));
    ZORV_ARG(sub_url, dispatch::arg_opt_string(c.args, "subUrl", c.name));
    auto r = cp.fetch_subscription_full(api_base, uuid, sub_url);
    if (auto* f = std::get_if<SubFetch>(&r)) return dispatch::reply_ok(Json(f->body));
    const auto& e = std::get<SubFetchError>(r);
    if (auto* rej = std::get_if<SubRejected>(&e)) return dispatch::reply_err(rej->message);
    return dispatch::reply_err(connect_message());
  });
}

void register_support(dispatch::CommandTable& t, api::Client& cp) {
  reg(t, "cmd_client_diagnose", [&cp](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", c.name));
    ZORV_ARG(token, dispatch::arg_string(c.args, "accessToken", c.name));
    ZORV_ARG(report, dispatch::arg_any(c.args, "report", c.name));
    auto body = diagnose_body(report);
    if (!body.ok()) return cmd_error(body.error());
    return json_or(cp.post_support_json(api_base, token, "/api/v1/client/diagnose", body.value()), cmd_error);
  });
  reg(t, "cmd_support_message", [&cp](CallContext& c) {
    ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", c.name));
    ZORV_ARG(token, dispatch::arg_string(c.args, "accessToken", c.name));
    ZORV_ARG(text, dispatch::arg_string(c.args, "text", c.name));
    ZORV_ARG(diagnose, dispatch::arg_opt_any(c.args, "diagnose", c.name));
    auto body = support_message_body(text, diagnose);
    if (!body.ok()) return cmd_error(body.error());
    return json_or(cp.post_support_json(api_base, token, "/api/v1/support/message", body.value()), cmd_error);
  });
}

}  // namespace

void register_api(dispatch::CommandTable& table, api::Client& cp) {
  register_session(table, cp);
  register_security(table, cp);
  register_content(table, cp);
  register_support(table, cp);
}

}  // namespace zorv::commands
