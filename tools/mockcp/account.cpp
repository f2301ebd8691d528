#include "account.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace mockcp {

namespace {

using nlohmann::json;

Reply js(int status, const json& body) { return Reply{status, {}, body.dump(), "application/json"}; }
Reply err(int status, const std::string& code, const std::string& message, int device_limit = 0) {
  json e{{"code", code}, {"message", message}};
  if (device_limit > 0) e["device_limit"] = device_limit;
  return js(status, json{{"error", e}});
}

struct State {
  std::mutex mu;
  std::string base;
  AccountOptions opts;
  int next = 1;
  std::set<std::string> access, refresh;
  // Device records as the settings screen lists them; removal is by `device_id`.
  std::vector<json> devices{json{{"device_id", "dev-1"},
                                 {"device_name", "Demo desktop"},
                                 {"platform", "linux"},
                                 {"is_active", true},
                                 {"last_seen_ip", "127.0.0.1"},
                                 {"last_seen_at", "2026-12-16T06:00:00Z"}},
                            json{{"device_id", "dev-2"},
                                 {"device_name", ""},
                                 {"platform", "android"},
                                 {"is_active", false},
                                 {"last_seen_ip", ""},
                                 {"last_seen_at", "2026-12-13T21:30:00Z"}}};
  int support_count = 0;

  std::string replace_self(std::string s) const {
    for (size_t p; (p = s.find("@self@")) != std::string::npos;) s.replace(p, 6, base);
    return s;
  }
  json client_config() const { return json::parse(replace_self(opts.client_config)); }

  // Issues a new pair of tokens.
  json tokens() {
    int n = next++;
    std::string at = "at-" + std::to_string(n) + "-secret", rt = "rt-" + std::to_string(n) + "-secret";
    access.insert(at);
    refresh.insert(rt);
    return json{{"access_token", at}, {"refresh_token", rt}, {"expires_in", 3600}};
  }
  json login_answer(const std::string& email) {
    json t = tokens();
    t["user_id"] = 42;
    t["email"] = email;
    t["bootstrap_endpoints"] = json::array({base});
    t["client_config"] = client_config();
    t["subscription_url"] = base + "/sub/Tok_demo-1";
    return t;
  }
  bool authorized(const Recorded& r) {
    auto h = r.header("authorization");
    return h && h->rfind("Bearer ", 0) == 0 && access.count(h->substr(7));
  }
};

std::optional<json> body_of(const Recorded& r) {
  try {
    return json::parse(r.body);
  } catch (...) {
    return std::nullopt;
  }
}

std::string str(const json& b, const char* k) {
  return b.contains(k) && b[k].is_string() ? b[k].get<std::string>() : "";
}

// Two lines on the loopback deployment's line ports (the demo and the window
// test run a real shadowsocks server on each); the automatic group measures
// them against the deployment's own probe, so it works without the internet.
const char* kSubscription =
    R"({"log":{"level":"info"},"outbounds":[{"type":"selector","tag":"select","outbounds":["auto","hk-1","hk-2"]},{"type":"urltest","tag":"auto","outbounds":["hk-1","hk-2"],"url":"http://127.0.0.1:18610/generate_204"},{"type":"shadowsocks","tag":"hk-1","server":"127.0.0.1","server_port":18620,"method":"aes-128-gcm","password":"x"},{"type":"shadowsocks","tag":"hk-2","server":"127.0.0.1","server_port":18621,"method":"aes-256-gcm","password":"y"},{"type":"direct","tag":"direct"}]})";

Reply handle(State& s, const Recorded& r) {
  std::lock_guard lk(s.mu);
  auto b = body_of(r).value_or(json::object());
  const std::string& p = r.path;
  if (r.method == "POST" && p == "/api/v1/auth/login") {
    std::string email = str(b, "email"), pw = str(b, "password");
    if (pw != "demo-pass") return err(401, "invalid_credentials", "邮箱或密码错误");
    if (email == "new@zorv.test") return err(403, "email_not_verified", "邮箱尚未验证");
    if (email == "full@zorv.test") return err(403, "device_limit", "设备数已达上限", 3);
    if (email == "2fa@zorv.test") {
      if (!b.contains("totp_code")) return err(401, "totp_required", "需要两步验证码");
      if (str(b, "totp_code") != "123456") return err(401, "totp_invalid", "两步验证码错误");
    }
    if (email != "demo@zorv.test" && email != "2fa@zorv.test") return err(401, "invalid_credentials", "邮箱或密码错误");
    return js(200, s.login_answer(email));
  }
  if (r.method == "POST" && p == "/api/v1/auth/verify-code") {
    if (str(b, "code") != "000000") return err(400, "code_invalid", "验证码不对或已过期");
    return js(200, s.login_answer(str(b, "email")));
  }
  if (r.method == "POST" && p == "/api/v1/auth/register") {
    if (str(b, "email") == "demo@zorv.test") return err(409, "email_taken", "该邮箱已注册");
    return js(200, json{{"user_id", 43}, {"need_email_verified", true}});
  }
  if (r.method == "POST" && (p == "/api/v1/auth/resend-verification" || p == "/api/v1/auth/password-reset"))
    return js(200, json{{"sent", true}});
  if (r.method == "POST" && p == "/api/v1/auth/refresh") {
    std::string rt = str(b, "refresh_token");
    if (!s.refresh.count(rt)) return err(401, "refresh_invalid", "会话已失效");
    return js(200, s.tokens());
  }
  if (r.method == "GET" && p == "/api/v1/client/config") return js(200, s.client_config());
  if (r.method == "GET" && p == "/api/v1/plans")
    return js(200, json::array({json{{"id", "monthly"}, {"price", 15}}, json{{"id", "yearly"}, {"price", 150}}}));
  if (p.rfind("/sub/", 0) == 0) {
    Reply rep{200,
              {{"subscription-userinfo", "upload=100; download=200; total=10737418240; expire=1893456000"},
               {"ETag", "\"rev-1\""}},
              s.opts.subscription.empty() ? std::string(kSubscription) : s.opts.subscription,
              "application/json"};
    if (r.header("if-none-match") == "\"rev-1\"") return Reply{304, {}, "", "text/plain"};
    return rep;
  }
  // Everything below needs a signed-in user.
  if (!s.authorized(r)) return err(401, "unauthorized", "登录已过期");
  if (r.method == "POST" && p == "/api/v1/auth/change-password") {
    if (str(b, "current_password") != "demo-pass") return err(400, "wrong_password", "当前密码不对");
    return Reply{204, {}, "", "text/plain"};
  }
  // The page passes a code on only when it is 64 lower-case hexadecimal digits.
  if (r.method == "POST" && p == "/api/v1/auth/sso/code")
    return js(200, json{{"code", "5f2b9c0e7d1a4b3c8e6f0a2d9b7c5e1f3a8d6c4b2e0f9a7d5c3b1e8f6a4d2c0b"}});
  if (r.method == "POST" && p == "/api/v1/auth/2fa/setup")
    return js(200, json{{"secret", "JBSWY3DPEHPK3PXP"},
                        {"otpauth_url", "otpauth://totp/ZorvVpn:demo?secret=JBSWY3DPEHPK3PXP&issuer=ZorvVpn"}});
  if (r.method == "POST" && (p == "/api/v1/auth/2fa/enable" || p == "/api/v1/auth/2fa/disable")) {
    if (str(b, "code") != "123456") return err(400, "code_invalid", "验证码错误");
    return Reply{204, {}, "", "text/plain"};
  }
  // The profile's figures agree with the subscription's userinfo header.
  if (r.method == "GET" && p == "/api/v1/user/me")
    return js(200, json{{"id", 42},
                        {"email", "demo@zorv.test"},
                        {"uuid", "0b6f4c1e-3f1a-4d2b-9c55-6a7e8f901234"},
                        {"email_verified", true},
                        {"status", "active"},
                        {"plan_name", "月卡"},
                        {"expire_at", "2030-01-01T00:00:00Z"},
                        {"traffic_limit_bytes", 10737418240LL},
                        {"used_traffic_bytes", 300},
                        {"fup_enforced", false},
                        {"twofa_enabled", false},
                        {"created_at", "2026-01-01T00:00:00Z"}});
  if (r.method == "GET" && p == "/api/v1/user/me/devices") return js(200, json{{"items", s.devices}});
  if (r.method == "DELETE" && p.rfind("/api/v1/user/me/devices/", 0) == 0) {
    std::string id = p.substr(24);
    auto it = std::find_if(s.devices.begin(), s.devices.end(), [&](const json& d) { return d["device_id"] == id; });
    if (it == s.devices.end()) return err(404, "no_device", "设备不存在");
    s.devices.erase(it);
    return Reply{204, {}, "", "text/plain"};
  }
  if (r.method == "GET" && p == "/api/v1/announcements/active")
    return js(200,
              json{{"items", json::array({json{{"id", 1},
                                               {"level", "important"},
                                               {"title", "维护通知"},
                                               {"content", "周六凌晨 02:00–04:00 维护，期间可能短暂断线。"},
                                               {"created_at", "2026-12-15T08:00:00Z"}},
                                          json{{"id", 2},
                                               {"level", "normal"},
                                               {"title", "新线路上线"},
                                               {"content", "香港 2 号线已上线，加群 t.me/zorv_demo 领取测试时长。"},
                                               {"created_at", "2026-12-14T10:30:00Z"}}})}});
  if (r.method == "GET" && p == "/api/v1/nodes/catalog")
    return js(
        200,
        json{{"nodes", json::array({json{{"tag", "hk-1"}, {"country", "HK"}}, json{{"tag", "hk-2"}, {"country", "HK"}},
                                    json{{"tag", "hk-3"}, {"country", "HK"}}, json{{"tag", "hk-ws"}, {"country", "HK"}},
                                    json{{"tag", "jp-1"}, {"country", "JP"}}})}});
  if (r.method == "GET" && p == "/api/v1/community") return js(200, json{{"join_url", "https://t.me/+zorv_demo"}});
  if (r.method == "POST" && p == "/api/v1/support/message") {
    if (++s.support_count > s.opts.support_messages_before_limit) return Reply{429, {}, "", "text/plain"};
    return js(200, json{{"case_id", s.support_count}, {"reply", "已收到，我们会尽快处理。"}, {"escalated", false}});
  }
  if (r.method == "POST" && p == "/api/v1/client/diagnose")
    return js(200, json{{"case_id", 1}, {"message", ""}, {"action", "none"}, {"boosted", false}});
  if (r.method == "POST" && p == "/api/v1/client/events") return Reply{202, {}, "", "text/plain"};
  return err(404, "not_found", "no such endpoint");
}

}  // namespace

void install_account(Server& server, const std::string& listener, AccountOptions opts) {
  auto state = std::make_shared<State>();
  state->base = server.base(listener);
  state->opts = std::move(opts);
  Rule rule;
  rule.method = "*";
  rule.path = "/*";
  rule.handler = [state](const Recorded& r) { return handle(*state, r); };
  server.on(listener, std::move(rule));
}

}  // namespace mockcp
