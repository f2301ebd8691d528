#include "lkgc/runtime.h"

#include <algorithm>

#include "json_strict.h"

namespace lkgc {

using json = nlohmann::json;  // std::map objects: members come out in byte order

ClientRuntimeConfig ClientRuntimeConfig::system_proxy(std::uint16_t listen_port, std::uint16_t controller_port) {
  ClientRuntimeConfig c;
  c.listen_address = "127.0.0.1";
  c.mixed_port = listen_port;
  c.controller_port = controller_port;
  return c;
}

std::vector<json> ClientRuntimeConfig::inbounds() const {
  json mixed = json::object();
  mixed["listen"] = listen_address;
  mixed["listen_port"] = mixed_port;
  mixed["tag"] = "mixed-in";
  mixed["type"] = "mixed";
  return {std::move(mixed)};
}

std::string AssembleError::to_string() const {
  if (kind == Kind::InvalidJson) return "服务端片段不是合法 JSON: " + message;
  return "服务端片段里没有 outbounds —— 这不是一份能用的配置";
}

namespace {
// Depth of one rule: 1 for a plain rule, one more per logical level; stops
// counting past `limit`. The JSON readers bound the recursion already.
std::size_t rule_depth(const json& rule, std::size_t limit) {
  if (!rule.is_object()) return 1;
  auto type = rule.find("type");
  auto subs = rule.find("rules");
  if (type == rule.end() || *type != "logical" || subs == rule.end() || !subs->is_array()) return 1;
  std::size_t deepest = 0;
  for (const auto& sub : *subs) {
    deepest = std::max(deepest, rule_depth(sub, limit));
    if (deepest >= limit) break;
  }
  return deepest + 1;
}
}  // namespace

std::optional<std::string> rule_nesting_error(const json& config) {
  if (!config.is_object()) return std::nullopt;
  for (const char* section : {"route", "dns"}) {
    auto s = config.find(section);
    if (s == config.end() || !s->is_object()) continue;
    auto rules = s->find("rules");
    if (rules == s->end() || !rules->is_array()) continue;
    for (std::size_t i = 0; i < rules->size(); ++i)
      if (rule_depth((*rules)[i], kMaxRuleDepth + 1) > kMaxRuleDepth)
        return std::string(section) + ".rules[" + std::to_string(i) + "]: logical rule nested deeper than " +
               std::to_string(kMaxRuleDepth) + " levels";
  }
  return std::nullopt;
}

Result<std::string, AssembleError> assemble(std::string_view fragment, const ClientRuntimeConfig& runtime) {
  std::string error;
  if (detail::nests_deeper_than(fragment, detail::kMaxWriteDepth)) {
    // A hostile or broken server must not be able to exhaust the stack of
    // the writer below.
    return err(AssembleError{AssembleError::Kind::InvalidJson,
                             "nesting deeper than " + std::to_string(detail::kMaxWriteDepth) + " levels"});
  }
  auto doc = detail::parse_generic(fragment, error);
  if (!doc) return err(AssembleError{AssembleError::Kind::InvalidJson, error});
  json& cfg = *doc;
  if (!cfg.is_object()) return err(AssembleError{AssembleError::Kind::NoOutbounds, {}});
  if (auto deep = rule_nesting_error(cfg)) return err(AssembleError{AssembleError::Kind::InvalidJson, *deep});
  auto ob = cfg.find("outbounds");
  if (ob == cfg.end() || !ob->is_array() || ob->empty())
    return err(AssembleError{AssembleError::Kind::NoOutbounds, {}});

  // The server's own listeners never run here: the machine decides where the
  // core listens.
  json inbounds = json::array();
  for (auto& in : runtime.inbounds()) {
    if (in.value("type", "") == "mixed") inbounds.push_back(std::move(in));
  }
  cfg["inbounds"] = std::move(inbounds);

  if (runtime.controller_port != 0) {
    const std::string address = "127.0.0.1:" + std::to_string(runtime.controller_port);
    auto fresh_api = [&address] {
      json api = json::object();
      api["default_mode"] = "Rule";
      api["external_controller"] = address;
      return api;
    };
    auto exp = cfg.find("experimental");
    if (exp != cfg.end() && exp->is_object()) {
      auto api = exp->find("clash_api");
      if (api != exp->end() && api->is_object()) {
        (*api)["external_controller"] = address;
      } else {
        (*exp)["clash_api"] = fresh_api();
      }
    } else {
      json e = json::object();
      e["clash_api"] = fresh_api();
      cfg["experimental"] = std::move(e);
    }
  }
  return cfg.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace lkgc
