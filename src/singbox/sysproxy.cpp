#include "singbox/sysproxy.h"

#include <unistd.h>

#include <algorithm>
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
// Ports of one unfinished episode that the desktop may still name: a
// reconnect on a new port killed half-way leaves both.
constexpr size_t kKeptPorts = 4;

using Desktop = std::map<std::pair<std::string, std::string>, std::string>;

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
// as gsettings prints it (the same text "get" prints). None when the tool fails.
std::optional<Desktop> gsettings_list_recursively(const std::string& schema) {
  Desktop out;
  auto r = run_to_completion(kGsettings, {"list-recursively", schema});
  if (!r.ok() || !r->success()) return std::nullopt;
  std::istringstream lines(text::lossy_utf8(r->out));
  for (std::string line; std::getline(lines, line);) {
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? std::string::npos : line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    out[{line.substr(0, a), line.substr(a + 1, b - a - 1)}] = trim(line.substr(b + 1));
  }
  return out;
}

// One key as the desktop holds it: from the listing, else asked for alone.
std::optional<std::string> value_of(const Desktop& listed, const std::string& schema, const std::string& key) {
  if (auto it = listed.find({schema, key}); it != listed.end()) return it->second;
  return gsettings_get(schema, key);
}

std::optional<std::filesystem::path> kept_path() {
  auto dir = paths::bootstrap_dir();
  if (!dir) return std::nullopt;
  return *dir / kKeptFileName;
}

// A switch reads, changes and forgets the kept values: one at a time, also
// across processes of the same user.
std::optional<fs::FileLock> lock_kept() {
  auto path = kept_path();
  if (!path) return std::nullopt;
  return fs::lock_for_update(*path);
}

struct Kept {
  std::vector<uint16_t> ports;           // the inbounds the switch pointed at, latest first
  std::vector<GsettingsCommand> values;  // gsettings' own text of each value, mode last
};

bool is_switch_key(const std::string& schema, const std::string& key) {
  for (const auto& w : system_proxy_commands(true, 0))
    if (w.schema == schema && w.key == key) return true;
  return false;
}

std::optional<uint16_t> as_port(const Json& v) {
  if (!v.is_number_unsigned() || v.get<uint64_t>() > 65535) return std::nullopt;
  return static_cast<uint16_t>(v.get<uint64_t>());
}

std::optional<Kept> read_kept() {
  auto path = kept_path();
  if (!path) return std::nullopt;
  auto text = fs::read_file(*path);
  if (!text) return std::nullopt;
  auto doc = parse_strict(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto port = doc->find("port");
  auto values = doc->find("values");
  if (port == doc->end() || !as_port(*port) || values == doc->end() || !values->is_array()) return std::nullopt;
  Kept k;
  k.ports.push_back(*as_port(*port));
  if (auto more = doc->find("ports"); more != doc->end() && more->is_array())
    for (const auto& p : *more)
      if (auto n = as_port(p); n && std::find(k.ports.begin(), k.ports.end(), *n) == k.ports.end())
        k.ports.push_back(*n);
  for (const auto& v : *values) {
    if (!v.is_array() || v.size() != 3 || !v[0].is_string() || !v[1].is_string() || !v[2].is_string())
      return std::nullopt;
    GsettingsCommand c{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
    // Only the keys the switch writes are ever put back.
    if (!is_switch_key(c.schema, c.key)) return std::nullopt;
    k.values.push_back(std::move(c));
  }
  if (k.values.empty() || k.values.back().key != "mode") return std::nullopt;
  return k;
}

Status<> write_kept(const std::filesystem::path& path, const Kept& k) {
  OJson doc = OJson::object();
  doc["port"] = k.ports.front();
  doc["ports"] = k.ports;
  OJson values = OJson::array();
  for (const auto& c : k.values) values.push_back(OJson::array({c.schema, c.key, c.value}));
  doc["values"] = std::move(values);
  if (auto st = fs::ensure_dir(path.parent_path(), 0700); !st.ok()) return st;
  return fs::atomic_write(path, dump(doc), 0600);
}

Status<> kept_or_why(Status<> st) {
  if (st.ok()) return st;
  return std::move(st).error().context("无法保存用户原有的代理设置");
}

// The user's settings before our first switch on, kept until a switch off has
// put them back. A file already there is from an earlier switch on of ours
// that was never undone (a reconnect, a failed switch off): the desktop now
// holds our values, so the file is the user's and only gains the new port.
// Fails when the values cannot be read or kept: switching on then would lose
// them for good at the next crash.
Status<> keep_user_settings(uint16_t port) {
  auto path = kept_path();
  if (!path) return ok_status();  // no data directory: nothing is ever kept
  if (auto k = read_kept()) {
    std::erase(k->ports, port);
    k->ports.insert(k->ports.begin(), port);
    if (k->ports.size() > kKeptPorts) k->ports.resize(kKeptPorts);
    return kept_or_why(write_kept(*path, *k));
  }
  // One process reads every value of the proxy schemas; a connect waits for
  // each gsettings process in turn, and under load each costs about a tenth of
  // a second. A key it did not list is still asked for alone.
  const auto listed = gsettings_list_recursively(kProxySchema).value_or(Desktop{});
  Kept k;
  k.ports = {port};
  for (const auto& c : system_proxy_commands(true, port)) {
    auto v = value_of(listed, c.schema, c.key);
    if (!v) return Error("无法读取用户原有的代理设置 " + c.schema + " " + c.key);
    k.values.push_back({c.schema, c.key, *v});
  }
  return kept_or_why(write_kept(*path, k));
}

// What a switch on of ours writes to this key, for one of `ports`, in the text
// gsettings prints it.
bool ours(const GsettingsCommand& key, const std::string& value, const std::vector<uint16_t>& ports) {
  if (key.key == "host") return value == std::string("'") + kHost + "'";
  if (key.key == "port")
    return std::any_of(ports.begin(), ports.end(), [&](uint16_t p) { return value == std::to_string(p); });
  if (key.key == "ignore-hosts") return value == kIgnoreHosts;
  if (key.key == "mode") return value == "'manual'";
  return false;
}

std::string joined(const std::vector<std::string>& errors) {
  std::string msg = kErrorPrefix;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) msg += "; ";
    msg += errors[i];
  }
  return msg;
}

void run_sets(const std::vector<GsettingsCommand>& commands, std::vector<std::string>& errors) {
  for (const auto& c : commands) {
    auto r = run_to_completion(kGsettings, {"set", c.schema, c.key, c.value});
    if (!r.ok()) {
      errors.push_back(r.error().outermost());
    } else if (!r->success()) {
      errors.push_back(trim(text::lossy_utf8(r->err)));
    }
  }
}

// A gsettings whose backend is not there (no dconf session, a memory backend)
// exits 0 and forgets the value; only reading it back tells.
void read_back_mode(const std::string& want, std::vector<std::string>& errors) {
  auto got = run_to_completion(kGsettings, {"get", kProxySchema, "mode"});
  if (got.ok() && got->success()) {
    auto mode = trim(text::lossy_utf8(got->out));
    if (mode != want) errors.push_back("读回 org.gnome.system.proxy mode 为 " + mode + "，应为 " + want);
  } else {
    errors.push_back("读回 org.gnome.system.proxy mode 失败: " +
                     (got.ok() ? trim(text::lossy_utf8(got->err)) : got.error().outermost()));
  }
}

// The kept values written back, mode first: the desktop stops using the dead
// port with the first write. Forgotten only once every one reads back.
Status<> restore(const Kept& k) {
  std::vector<GsettingsCommand> commands;
  for (const auto& c : k.values)
    if (c.key == "mode") commands.push_back(c);
  for (const auto& c : k.values)
    if (c.key != "mode") commands.push_back(c);
  std::vector<std::string> errors;
  run_sets(commands, errors);
  if (auto now = gsettings_list_recursively(kProxySchema)) {
    for (const auto& c : k.values) {
      auto v = value_of(*now, c.schema, c.key);
      if (v != c.value)
        errors.push_back("读回 " + c.schema + " " + c.key + " 为 " + v.value_or("?") + "，应为 " + c.value);
    }
  } else {
    errors.push_back("读回 org.gnome.system.proxy 失败");
  }
  if (!errors.empty()) return Error(joined(errors));
  forget_kept_system_proxy();
  return ok_status();
}

Status<> switch_off_plain() {
  std::vector<std::string> errors;
  run_sets(system_proxy_commands(false, 0), errors);
  read_back_mode("'none'", errors);
  if (!errors.empty()) return Error(joined(errors));
  return ok_status();
}

bool points_at(const Desktop& d, uint16_t port) {
  auto get = [&d](const char* schema, const char* key) -> std::string {
    auto it = d.find({schema, key});
    return it == d.end() ? std::string() : it->second;
  };
  return get(kProxySchema, "mode") == "'manual'" &&
         get("org.gnome.system.proxy.http", "host") == std::string("'") + kHost + "'" &&
         get("org.gnome.system.proxy.http", "port") == std::to_string(port);
}

}  // namespace

void forget_kept_system_proxy() {
  if (auto path = kept_path()) ::unlink(path->c_str());
}

bool system_proxy_points_at(uint16_t port) {
  if (port == 0) port = 2080;
  auto d = gsettings_list_recursively(kProxySchema);
  return d && points_at(*d, port);
}

std::optional<uint16_t> kept_system_proxy_port() {
  auto k = read_kept();
  if (!k) return std::nullopt;
  return k->ports.front();
}

std::vector<GsettingsCommand> system_proxy_commands(bool enable, uint16_t port) {
  if (!enable) return {{kProxySchema, "mode", "none"}};
  const std::string p = std::to_string(port);
  return {
      {"org.gnome.system.proxy.http", "host", kHost},  {"org.gnome.system.proxy.http", "port", p},
      {"org.gnome.system.proxy.https", "host", kHost}, {"org.gnome.system.proxy.https", "port", p},
      {"org.gnome.system.proxy.socks", "host", kHost}, {"org.gnome.system.proxy.socks", "port", p},
      {kProxySchema, "ignore-hosts", kIgnoreHosts},    {kProxySchema, "mode", "manual"},
  };
}

Status<> set_system_proxy(bool enable, uint16_t listen_port) {
  uint16_t port = listen_port;
  if (port == 0) port = 2080;
  // Desktops without gsettings run without a system proxy, silently.
  if (!run_to_completion(kGsettings, {"--version"}).ok()) return ok_status();
  const auto lock = lock_kept();

  if (!enable) {
    auto st = [] {
      if (auto kept = read_kept()) return restore(*kept);
      return switch_off_plain();
    }();
    if (st.ok()) ZLOG_DEBUG(kTarget, "system proxy off (port {})", port);
    return st;
  }
  if (auto st = keep_user_settings(port); !st.ok()) return Error(kErrorPrefix + st.error().full());
  std::vector<std::string> errors;
  run_sets(system_proxy_commands(true, port), errors);
  read_back_mode("'manual'", errors);
  if (!errors.empty()) return Error(joined(errors));
  ZLOG_DEBUG(kTarget, "system proxy on (port {})", port);
  return ok_status();
}

Status<> repair_system_proxy(const std::vector<uint16_t>& given) {
  if (!run_to_completion(kGsettings, {"--version"}).ok()) return ok_status();
  const auto lock = lock_kept();
  auto kept = read_kept();
  std::vector<uint16_t> ports = given;
  if (kept) ports.insert(ports.end(), kept->ports.begin(), kept->ports.end());
  if (!kept && ports.empty()) return ok_status();
  auto desktop = gsettings_list_recursively(kProxySchema);
  if (!desktop) return Error(joined({"读取 org.gnome.system.proxy 失败"}));

  if (!kept) {
    for (uint16_t p : ports)
      if (points_at(*desktop, p)) return switch_off_plain();
    return ok_status();
  }
  bool changed = false, ours_left = false;
  for (const auto& c : kept->values) {
    auto v = value_of(*desktop, c.schema, c.key);
    if (!v || *v == c.value) continue;
    if (ours(c, *v, ports)) ours_left = true;
    else changed = true;
  }
  const bool pointing = std::any_of(ports.begin(), ports.end(), [&](uint16_t p) { return points_at(*desktop, p); });
  // A value that is neither the user's kept one nor ours: the user has been at
  // the settings since, and what is there now is theirs.
  if (changed || (!ours_left && !pointing)) {
    forget_kept_system_proxy();
    return ok_status();
  }
  ZLOG_INFO(kTarget, "putting the desktop's proxy settings back as the user had them");
  return restore(*kept);
}

}  // namespace zorv::singbox
