#include "account.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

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
  std::vector<std::string> devices{"dev-1", "dev-2"};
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

std::string str(const json& b, const char* k) { return b.contains(k) && b[k].is_string() ? b[k].get<std::string>() : ""; }

const char* kSubscription = R"({"log":{"level":"info"},"outbounds":[{"type":"selector","tag":"select","outbounds":["auto","hk-1"]},{"type":"urltest","tag":"auto","outbounds":["hk-1"]},{"type":"shadowsocks","tag":"hk-1","server":"127.0.0.1","server_port":18620,"method":"aes-128-gcm","password":"x"},{"type":"direct","tag":"direct"}]})";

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
    Reply rep{200, {{"subscription-userinfo", "upload=100; download=200; total=10737418240; expire=1893456000"},
                    {"ETag", "\"rev-1\""}},
              kSubscription, "application/json"};
    if (r.header("if-none-match") == "\"rev-1\"") return Reply{304, {}, "", "text/plain"};
    return rep;
  }
  // Everything below needs a signed-in user.
  if (!s.authorized(r)) return err(401, "unauthorized", "登录已过期");
  if (r.method == "POST" && p == "/api/v1/auth/change-password") {
    if (str(b, "current_password") != "demo-pass") return err(400, "wrong_password", "当前密码不对");
    return Reply{204, {}, "", "text/plain"};
  }
  if (r.method == "POST" && p == "/api/v1/auth/sso/code") return js(200, json{{"code", "sso-7f3a"}});
  if (r.method == "POST" && p == "/api/v1/auth/2fa/setup")
    return js(200, json{{"secret", "JBSWY3DPEHPK3PXP"},
                        {"otpauth_url", "otpauth://totp/ZorvVpn:demo?secret=JBSWY3DPEHPK3PXP&issuer=ZorvVpn"}});
  if (r.method == "POST" && (p == "/api/v1/auth/2fa/enable" || p == "/api/v1/auth/2fa/disable")) {
    if (str(b, "code") != "123456") return err(400, "code_invalid", "验证码错误");
    return Reply{204, {}, "", "text/plain"};
  }
  if (r.method == "GET" && p == "/api/v1/user/me")
    return js(200, json{{"id", 42}, {"email", "demo@zorv.test"}, {"uuid", "0b6f4c1e-3f1a-4d2b-9c55-6a7e8f901234"},
                        {"plan", "monthly"}, {"expire_at", 1893456000}});
  if (r.method == "GET" && p == "/api/v1/user/me/devices") {
    json list = json::array();
    for (const auto& d : s.devices) list.push_back(json{{"id", d}, {"name", "device " + d}});
    return js(200, json{{"devices", list}, {"limit", 3}});
  }
  if (r.method == "DELETE" && p.rfind("/api/v1/user/me/devices/", 0) == 0) {
    std::string id = p.substr(24);
    auto it = std::find(s.devices.begin(), s.devices.end(), id);
    if (it == s.devices.end()) return err(404, "no_device", "设备不存在");
    s.devices.erase(it);
    return Reply{204, {}, "", "text/plain"};
  }
  if (r.method == "GET" && p == "/api/v1/announcements/active")
    return js(200, json::array({json{{"id", 1}, {"title", "维护通知"}, {"body", "周六凌晨维护"}}}));
  if (r.method == "GET" && p == "/api/v1/nodes/catalog")
    return js(200, json{{"nodes", json::array({json{{"tag", "hk-1"}, {"country", "HK"}}})}});
  if (r.method == "GET" && p == "/api/v1/community") return js(200, json{{"telegram", "https://t.me/zorv_demo"}});
  if (r.method == "POST" && p == "/api/v1/support/message") {
    if (++s.support_count > s.opts.support_messages_before_limit) return Reply{429, {}, "", "text/plain"};
    return js(200, json{{"ticket", "s-" + std::to_string(s.support_count)}});
  }
  if (r.method == "POST" && p == "/api/v1/client/diagnose") return js(200, json{{"ticket", "d-1"}});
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
