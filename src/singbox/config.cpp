#include "singbox/config.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "lkgc/runtime.h"
#include "base/deploy.h"
#include "base/log.h"
#include "base/text.h"
#include "singbox/paths.h"
#include "singbox/rules.h"
#include "base/fs.h"
#include "base/identity.h"
#include "base/json.h"

namespace zorv::singbox {

namespace {
constexpr const char* kTarget = "zorvvpn_lib::singbox";

// Where the nesting first goes past the JSON readers' limit (the writer and
// the rule pass recurse once per level), as "line L, column C", or nothing.
// Brackets inside strings do not count. The text is read by nlohmann's parser
// itself afterwards, for its own syntax error texts.
std::optional<std::string> too_deep_at(std::string_view text) {
  int depth = 0;
  size_t line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return "line " + std::to_string(line) + ", column " + std::to_string(column);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

Json fresh_clash_api(const std::string& address) {
  Json api = Json::object();
  api["default_mode"] = "Rule";
  api["external_controller"] = address;
  return api;
}
}  // namespace

std::optional<LocalAddress> local_address(std::string_view host) {
  std::string h = text::to_lower_ascii(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0))
    return LocalAddress::Loopback;
  auto v4 = [](uint32_t a) -> std::optional<LocalAddress> {
    if ((a >> 24) == 127) return LocalAddress::Loopback;
    if ((a >> 24) == 0) return LocalAddress::Unspecified;
    if ((a >> 16) == 0xA9FE) return LocalAddress::LinkLocal;
    return std::nullopt;
  };
  // inet_aton takes every form the system's resolver takes for a number
  // ("127.1", "0x7f000001", "2130706433"), not only the dotted quad.
  in_addr a4{};
  if (::inet_aton(h.c_str(), &a4) == 1) return v4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char any[16] = {};
    if (std::memcmp(a6.s6_addr, loop, 16) == 0) return LocalAddress::Loopback;
    if (std::memcmp(a6.s6_addr, any, 16) == 0) return LocalAddress::Unspecified;
    if (a6.s6_addr[0] == 0xFE && (a6.s6_addr[1] & 0xC0) == 0x80) return LocalAddress::LinkLocal;
    if (IN6_IS_ADDR_V4MAPPED(&a6) || IN6_IS_ADDR_V4COMPAT(&a6)) {
      uint32_t v = (uint32_t(a6.s6_addr[12]) << 24) | (uint32_t(a6.s6_addr[13]) << 16) |
                   (uint32_t(a6.s6_addr[14]) << 8) | uint32_t(a6.s6_addr[15]);
      return v4(v);
    }
  }
  return std::nullopt;
}

std::vector<std::string> set_aside_local_lines(Json& config, bool allow_loopback) {
  std::vector<std::string> reasons;
  if (!config.is_object()) return reasons;
  auto obs = config.find("outbounds");
  if (obs == config.end() || !obs->is_array()) return reasons;
  auto tag_of = [](const Json& ob) -> std::string {
    auto t = ob.find("tag");
    return t != ob.end() && t->is_string() ? t->get<std::string>() : std::string();
  };
  std::set<std::string> gone;
  std::vector<bool> drop(obs->size(), false);
  auto set_aside = [&](size_t i, const std::string& why) {
    drop[i] = true;
    const std::string tag = tag_of((*obs)[i]);
    if (!tag.empty()) gone.insert(tag);
    reasons.push_back("线路 " + Json(tag).dump() + " 已搁置: " + why);
  };
  for (size_t i = 0; i < obs->size(); ++i) {
    const Json& ob = (*obs)[i];
    if (!ob.is_object()) continue;
    for (const char* field : {"server", "override_address"}) {
      auto v = ob.find(field);
      if (v == ob.end() || !v->is_string()) continue;
      auto kind = local_address(v->get_ref<const std::string&>());
      if (!kind || (*kind == LocalAddress::Loopback && allow_loopback)) continue;
      const char* what = *kind == LocalAddress::Loopback      ? "本机回环地址"
                         : *kind == LocalAddress::Unspecified ? "未指定地址"
                                                              : "链路本地地址";
      set_aside(i, std::string(field) + " " + Json(v->get<std::string>()).dump() + " 是" + what);
      break;
    }
  }
  // What leans on a set-aside line goes with it: a line dialled through one,
  // a group left with no member.
  for (bool more = !gone.empty(); more;) {
    more = false;
    for (size_t i = 0; i < obs->size(); ++i) {
      Json& ob = (*obs)[i];
      if (drop[i] || !ob.is_object()) continue;
      if (auto d = ob.find("detour"); d != ob.end() && d->is_string() && gone.count(d->get<std::string>())) {
        set_aside(i, "detour " + Json(d->get<std::string>()).dump() + " 已搁置");
        more = true;
        continue;
      }
      auto members = ob.find("outbounds");
      if (members == ob.end() || !members->is_array()) continue;
      Json left = Json::array();
      for (const auto& m : *members)
        if (!m.is_string() || !gone.count(m.get<std::string>())) left.push_back(m);
      if (left.size() == members->size()) continue;
      if (auto d = ob.find("default"); d != ob.end() && d->is_string() && gone.count(d->get<std::string>()))
        ob.erase("default");
      if (left.empty()) {
        set_aside(i, "其线路都已搁置");
        more = true;
      } else {
        *members = std::move(left);
      }
    }
  }
  if (gone.empty()) return reasons;
  Json kept = Json::array();
  for (size_t i = 0; i < obs->size(); ++i)
    if (!drop[i]) kept.push_back(std::move((*obs)[i]));
  *obs = std::move(kept);
  // Rules and the final choice that name a set-aside line go too: the core
  // refuses a configuration that names a line it does not have.
  if (auto route = config.find("route"); route != config.end() && route->is_object()) {
    if (auto fin = route->find("final"); fin != route->end() && fin->is_string() && gone.count(fin->get<std::string>()))
      route->erase("final");
    if (auto rules = route->find("rules"); rules != route->end() && rules->is_array()) {
      Json left = Json::array();
      for (auto& r : *rules) {
        if (r.is_object())
          if (auto o = r.find("outbound"); o != r.end() && o->is_string() && gone.count(o->get<std::string>()))
            continue;
        left.push_back(std::move(r));
      }
      *rules = std::move(left);
    }
  }
  return reasons;
}

void set_clash_api_port(Json& config, uint16_t controller_port) {
  const std::string address = "127.0.0.1:" + std::to_string(controller_port);
  auto exp = config.find("experimental");
  if (exp != config.end() && exp->is_object()) {
    auto api = exp->find("clash_api");
    if (api != exp->end() && api->is_object()) {
      (*api)["external_controller"] = address;
    } else {
      (*exp)["clash_api"] = fresh_clash_api(address);
    }
    return;
  }
  Json e = Json::object();
  e["clash_api"] = fresh_clash_api(address);
  config["experimental"] = std::move(e);
}

void lock_clash_api(Json& config, std::string_view secret) {
  Json& api = config["experimental"]["clash_api"];
  api["secret"] = std::string(secret);
  api["access_control_allow_origin"] = Json::array({std::string(identity::kPageOrigin)});
}

std::string new_controller_secret() {
  unsigned char raw[32];
  // No randomness: refuse to start a core whose controller anybody could guess.
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

void force_singbox_log_to_file(Json& config, const std::string& log_path) {
  Json log = Json::object();
  log["level"] = "info";
  log["output"] = log_path;
  log["timestamp"] = true;
  config["log"] = std::move(log);
}

Result<std::string> simplify_config(std::string_view config_text, uint16_t listen_port, uint16_t controller_port,
                                    const std::optional<std::filesystem::path>& ruleset_dir,
                                    const std::string& log_path, std::string_view controller_secret,
                                    std::vector<std::string>* set_aside_out) {
  if (auto at = too_deep_at(config_text))
    return Error("parse error at " + *at + ": nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  Json config;
  try {
    config = Json::parse(config_text.begin(), config_text.end());
  } catch (const Json::parse_error& e) {
    return Error(e.what());
  }
  if (config.is_null()) config = Json::object();
  if (!config.is_object()) return Error("配置不是 JSON 对象");

  set_clash_api_port(config, controller_port);
  lock_clash_api(config, controller_secret);
  auto local = local_rule_sets(config, ruleset_dir);

  Json inbounds = Json::array();
  for (auto& in : lkgc::ClientRuntimeConfig::system_proxy(listen_port, controller_port).inbounds())
    inbounds.push_back(std::move(in));
  config["inbounds"] = std::move(inbounds);

  Json server = Json::object();
  server["tag"] = "local";
  server["type"] = "local";
  Json dns = Json::object();
  dns["servers"] = Json::array({server});
  dns["strategy"] = "ipv4_only";
  config["dns"] = std::move(dns);

  Json cache = Json::object();
  cache["enabled"] = false;
  config["experimental"]["cache_file"] = std::move(cache);

  force_singbox_log_to_file(config, log_path);

  if (auto deep = lkgc::rule_nesting_error(config)) return Error(*deep);
  auto set_aside = set_aside_local_lines(config, deploy::get_bool("allow_loopback_lines"));
  for (const auto& reason : set_aside) ZLOG_WARN(kTarget, "{}", reason);
  if (set_aside_out) *set_aside_out = std::move(set_aside);

  Json rules = desktop_route_rules(config, local.installed);
  // Without a route of its own the subscription still gets the desktop's
  // fixed rules: the one that sends private addresses direct keeps the user's
  // own network away from the line.
  auto route = config.find("route");
  if (route == config.end() || route->is_null()) {
    config["route"] = Json::object();
    route = config.find("route");
  }
  if (route->is_object()) {
    install_rule_sets(*route, std::move(local.entries));
    (*route)["rules"] = std::move(rules);
    Json resolver = Json::object();
    resolver["server"] = "local";
    (*route)["default_domain_resolver"] = std::move(resolver);
  }
  try {
    return config.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

Result<std::filesystem::path> write_config_in(const std::filesystem::path& dir, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("create " + dir.string() + ": " + ec.message());
  // Only the last component is ours to restrict; the parents are the desktop's.
  ::chmod(dir.c_str(), 0700);
  auto path = dir / kConfigFileName;
  auto st = fs::atomic_write(path, bytes, 0600);
  if (!st.ok()) return std::move(st).error().context("write " + path.string());
  return path;
}

Result<std::filesystem::path> write_config(std::string_view bytes) {
  auto dir = app_local_data_dir();
  if (!dir.ok()) return std::move(dir).error().context("app_local_data_dir");
  return write_config_in(*dir, bytes);
}

}  // namespace zorv::singbox
