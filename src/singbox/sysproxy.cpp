#include "singbox/sysproxy.h"

#include "singbox/engine.h"
#include "singbox/process.h"
#include "base/text.h"
#include "base/log.h"

namespace zorv::singbox {

namespace {
constexpr const char* kTarget = "zorvvpn_lib::singbox::sysproxy";
constexpr const char* kGsettings = "gsettings";
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kIgnoreHosts = "['localhost', '127.0.0.0/8', '::1', '169.254.0.0/16']";
constexpr const char* kErrorPrefix = "gsettings 设置系统代理失败: ";

std::string trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<GsettingsCommand> system_proxy_commands(bool enable, uint16_t port) {
  if (!enable) return {{"org.gnome.system.proxy", "mode", "none"}};
  const std::string p = std::to_string(port);
  return {
      {"org.gnome.system.proxy.http", "host", kHost},   {"org.gnome.system.proxy.http", "port", p},
      {"org.gnome.system.proxy.https", "host", kHost},  {"org.gnome.system.proxy.https", "port", p},
      {"org.gnome.system.proxy.socks", "host", kHost},  {"org.gnome.system.proxy.socks", "port", p},
      {"org.gnome.system.proxy", "ignore-hosts", kIgnoreHosts}, {"org.gnome.system.proxy", "mode", "manual"},
  };
}

Status<> set_system_proxy(bool enable, uint16_t listen_port) {
  uint16_t port = listen_port;
  if (port == 0) port = 2080;
  // Desktops without gsettings run without a system proxy, silently.
  if (!run_to_completion(kGsettings, {"--version"}).ok()) return ok_status();

  std::vector<std::string> errors;
  for (const auto& c : system_proxy_commands(enable, port)) {
    auto r = run_to_completion(kGsettings, {"set", c.schema, c.key, c.value});
    if (!r.ok()) {
      errors.push_back(r.error().outermost());
    } else if (!r->success()) {
      errors.push_back(trim(text::lossy_utf8(r->err)));
    }
  }
  // A gsettings whose backend is not there (no dconf session, a memory
  // backend) exits 0 and forgets the value; only reading it back tells.
  const std::string want = enable ? "'manual'" : "'none'";
  auto got = run_to_completion(kGsettings, {"get", "org.gnome.system.proxy", "mode"});
  if (got.ok() && got->success()) {
    auto mode = trim(text::lossy_utf8(got->out));
    if (mode != want) errors.push_back("读回 org.gnome.system.proxy mode 为 " + mode + "，应为 " + want);
  } else {
    errors.push_back("读回 org.gnome.system.proxy mode 失败: " +
                     (got.ok() ? trim(text::lossy_utf8(got->err)) : got.error().outermost()));
  }
  if (errors.empty()) {
    ZLOG_DEBUG(kTarget, "system proxy {} (port {})", enable ? "on" : "off", port);
    return ok_status();
  }
  std::string msg = kErrorPrefix;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) msg += "; ";
    msg += errors[i];
  }
  return Error(msg);
}

}  // namespace zorv::singbox
