#include "singbox/sysproxy.h"

#include <unistd.h>

#include <map>
#include <sstream>

#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"
#include "singbox/engine.h"
#include "singbox/process.h"
#include "base/text.h"
#include "base/log.h"

namespace zorv::singbox {

namespace {
constexpr const char* kTarget = "zorvvpn_lib::singbox::sysproxy";
constexpr const char* kGsettings = "gsettings";
constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kIgnoreHosts = "['localhost', '127.0.0.0/8', '::1', '169.254.0.0/16']";
constexpr const char* kKeptFileName = "sysproxy.kept.json";
constexpr const char* kErrorPrefix = "gsettings 设置系统代理失败: ";

std::string trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> gsettings_get(const std::string& schema, const std::string& key) {
  auto r = run_to_completion(kGsettings, {"get", schema, key});
  if (!r.ok() || !r->success()) return std::nullopt;
  return trim(text::lossy_utf8(r->out));
}

// Every "schema key value" line of `gsettings list-recursively`, the value
// as gsettings prints it. Empty when the tool fails.
std::map<std::pair<std::string, std::string>, std::string> gsettings_list_recursively(const std::string& schema) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  auto r = run_to_completion(kGsettings, {"list-recursively", schema});
  if (!r.ok() || !r->success()) return out;
  std::istringstream lines(text::lossy_utf8(r->out));
  for (std::string line; std::getline(lines, line);) {
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? std::string::npos : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    out[{line.substr(0, a), line.substr(a + 1, b - a - 1)}] = trim(line.substr(b + 1));
  }
  return out;
}

std::optional<std::filesystem::path> kept_path() {
  auto dir = paths::bootstrap_dir();
  if (!dir) return std::nullopt;
  return *dir / kKeptFileName;
}

struct Kept {
  uint16_t port = 0;                      // the inbound the switch pointed at
  std::vector<GsettingsCommand> values;   // gsettings' own text of each value, mode last
};

std::optional<Kept> read_kept() {
  auto path = kept_path();
  if (!path) return std::nullopt;
  auto text = fs::read_file(*path);
  if (!text) return std::nullopt;
  auto doc = parse_strict(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto port = doc->find("port");
  auto values = doc->find("values");
  if (port == doc->end() || !port->is_number_unsigned() || values == doc->end() || !values->is_array())
    return std::nullopt;
  Kept k;
  if (port->get<uint64_t>() > 65535) return std::nullopt;
  k.port = static_cast<uint16_t>(port->get<uint64_t>());
  for (const auto& v : *values) {
    if (!v.is_array() || v.size() != 3 || !v[0].is_string() || !v[1].is_string() || !v[2].is_string())
      return std::nullopt;
    GsettingsCommand c{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
    // Only the keys the switch writes are ever put back.
    bool ours = false;
    for (const auto& w : system_proxy_commands(true, 0)) ours = ours || (w.schema == c.schema && w.key == c.key);
    if (!ours) return std::nullopt;
    k.values.push_back(std::move(c));
  }
  if (k.values.empty() || k.values.back().key != "mode") return std::nullopt;
  return k;
}

// The user's settings before our first switch on, kept until the switch off
// puts them back. A file already there is from an earlier switch on of ours
// that was never undone (a reconnect, a failed switch off): the desktop now
// holds our values, so the file is the user's and is left as it is.
void write_kept(const std::filesystem::path& path, uint16_t port, OJson values) {
  OJson doc = OJson::object();
  doc["port"] = port;
  doc["values"] = std::move(values);
  if (!fs::ensure_dir(path.parent_path(), 0700).ok()) return;
  (void)fs::atomic_write(path, dump(doc), 0600);
}

void keep_user_settings(uint16_t port) {
  auto path = kept_path();
  if (!path) return;
  if (std::filesystem::exists(*path)) {
    // Only the port moves on: recovery looks for the inbound now in use.
    if (auto k = read_kept()) {
      OJson values = OJson::array();
      for (const auto& c : k->values) values.push_back(OJson::array({c.schema, c.key, c.value}));
      write_kept(*path, port, std::move(values));
    }
    return;
  }
  // One process reads every value of the proxy schemas, in the same text
  // "get" prints; a connect waits for each gsettings process in turn, and
  // under load each costs about a tenth of a second. A key it did not list is
  // still asked for alone.
  const auto listed = gsettings_list_recursively(kProxySchema);
  OJson values = OJson::array();
  auto add = [&values, &listed](const std::string& schema, const std::string& key) {
    std::optional<std::string> v;
    if (auto it = listed.find({schema, key}); it != listed.end())
      v = it->second;
    else
      v = gsettings_get(schema, key);
    if (!v) return false;
    values.push_back(OJson::array({schema, key, *v}));
    return true;
  };
  for (const auto& c : system_proxy_commands(true, port))
    if (c.key != "mode" && !add(c.schema, c.key)) return;
  if (!add(kProxySchema, "mode")) return;
  write_kept(*path, port, std::move(values));
}

}  // namespace

void forget_kept_system_proxy() {
  if (auto path = kept_path()) ::unlink(path->c_str());
}

bool system_proxy_points_at(uint16_t port) {
  if (port == 0) port = 2080;
  return gsettings_get(kProxySchema, "mode") == "'manual'" &&
         gsettings_get("org.gnome.system.proxy.http", "host") == std::string("'") + kHost + "'" &&
         gsettings_get("org.gnome.system.proxy.http", "port") == std::to_string(port);
}

std::optional<uint16_t> kept_system_proxy_port() {
  auto k = read_kept();
  if (!k) return std::nullopt;
  return k->port;
}

std::vector<GsettingsCommand> system_proxy_commands(bool enable, uint16_t port) {
  if (!enable) return {{kProxySchema, "mode", "none"}};
  const std::string p = std::to_string(port);
  return {
      {"org.gnome.system.proxy.http", "host", kHost},   {"org.gnome.system.proxy.http", "port", p},
      {"org.gnome.system.proxy.https", "host", kHost},  {"org.gnome.system.proxy.https", "port", p},
      {"org.gnome.system.proxy.socks", "host", kHost},  {"org.gnome.system.proxy.socks", "port", p},
      {kProxySchema, "ignore-hosts", kIgnoreHosts}, {kProxySchema, "mode", "manual"},
  };
}

Status<> set_system_proxy(bool enable, uint16_t listen_port) {
  uint16_t port = listen_port;
  if (port == 0) port = 2080;
  // Desktops without gsettings run without a system proxy, silently.
  if (!run_to_completion(kGsettings, {"--version"}).ok()) return ok_status();

  std::vector<GsettingsCommand> commands;
  std::optional<Kept> kept;
  if (enable) {
    keep_user_settings(port);
    commands = system_proxy_commands(true, port);
  } else if ((kept = read_kept())) {
    commands = kept->values;
  } else {
    commands = system_proxy_commands(false, port);
  }
  std::vector<std::string> errors;
  for (const auto& c : commands) {
    auto r = run_to_completion(kGsettings, {"set", c.schema, c.key, c.value});
    if (!r.ok()) {
      errors.push_back(r.error().outermost());
    } else if (!r->success()) {
      errors.push_back(trim(text::lossy_utf8(r->err)));
    }
  }
  // A gsettings whose backend is not there (no dconf session, a memory
  // backend) exits 0 and forgets the value; only reading it back tells.
  const std::string want = kept ? commands.back().value : "'" + commands.back().value + "'";
  auto got = run_to_completion(kGsettings, {"get", kProxySchema, "mode"});
  if (got.ok() && got->success()) {
    auto mode = trim(text::lossy_utf8(got->out));
    if (mode != want) errors.push_back("读回 org.gnome.system.proxy mode 为 " + mode + "，应为 " + want);
  } else {
    errors.push_back("读回 org.gnome.system.proxy mode 失败: " +
                     (got.ok() ? trim(text::lossy_utf8(got->err)) : got.error().outermost()));
  }
  if (errors.empty()) {
    // Put back: the next switch on keeps whatever the user has then.
    if (kept) forget_kept_system_proxy();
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
