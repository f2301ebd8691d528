#include "singbox/config.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdlib>

#include "lkgc/runtime.h"
#include "singbox/paths.h"
#include "singbox/rules.h"
#include "base/fs.h"
#include "base/identity.h"
#include "base/json.h"

namespace zorv::singbox {

namespace {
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
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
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
                                    const std::string& log_path, std::string_view controller_secret) {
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

  Json rules = desktop_route_rules(config, local.installed);
  auto route = config.find("route");
  if (route != config.end() && route->is_object()) {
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
