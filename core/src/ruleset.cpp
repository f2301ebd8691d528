
#include "log.hpp"
#include "rules.hpp"

namespace zc {

std::shared_ptr<RuleSet> parse_rule_set_file(const std::string& bytes, const std::string& tag, bool binary) {
  const std::string where = cat("rule-set ", quote(tag));
  std::string text;
  if (binary) {
    if (bytes.size() >= 3 && bytes.compare(0, 3, "SRS") == 0) {
      // A file dropped in from elsewhere must not keep the user offline: the set is
      // left empty (its rules never match) and the log says why.
      log_warn("router: ", where,
               " is in the upstream compiled format, which this core does not read; "
               "it matches nothing (compile its source into the ZRS format)");
      auto empty = std::make_shared<RuleSet>();
      empty->tag = tag;
      return empty;
    }
    if (bytes.size() < 4 || bytes.compare(0, 3, "ZRS") != 0)
      throw ConfigError(where + ": not a compiled rule-set file");
    if (static_cast<uint8_t>(bytes[3]) != 1)
      throw ConfigError(cat(where, ": unsupported compiled format version ", int(static_cast<uint8_t>(bytes[3]))));
    text = bytes.substr(4);
  } else {
    text = bytes;
  }
  try {
    check_json_depth(text);
  } catch (const ConfigError& e) {
    throw ConfigError(cat(where, ": ", e.what()));
  }
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw ConfigError(where + ": content is not a JSON object");
  auto set = std::make_shared<RuleSet>();
  set->tag = tag;
  if (!doc.contains("version") || !doc["version"].is_number_integer() || doc["version"].get<int>() < 1 ||
      doc["version"].get<int>() > 5)
    throw ConfigError(where + ": missing or unknown version");
  if (!doc.contains("rules") || !doc["rules"].is_array()) throw ConfigError(where + ": missing rules");
  size_t i = 0;
  for (auto& r : doc["rules"]) set->rules.push_back(parse_rule(r, cat(where, ".rules[", i++, "]"), nullptr));
  return set;
}

RuleSetMap load_rule_sets(const json& route) {
  RuleSetMap out;
  auto it = route.find("rule_set");
  if (it == route.end() || it->is_null()) return out;
  if (!it->is_array()) throw ConfigError("route.rule_set: not a list");
  size_t i = 0;
  for (auto& rs : *it) {
    std::string where = cat("route.rule_set[", i++, "]");
    if (!rs.is_object()) throw ConfigError(where + ": not an object");
    std::string tag = get_string(rs, "tag", where, true);
    where += " " + quote(tag);
    if (out.count(tag)) throw ConfigError(cat(where, ": duplicate rule-set tag ", quote(tag)));
    std::string type = get_string(rs, "type", where, false, "local");
    std::shared_ptr<RuleSet> set;
    if (type == "inline") {
      set = std::make_shared<RuleSet>();
      set->tag = tag;
      if (rs.contains("rules") && rs["rules"].is_array()) {
        size_t j = 0;
        for (auto& r : rs["rules"]) set->rules.push_back(parse_rule(r, cat(where, ".rules[", j++, "]"), nullptr));
      }
    } else if (type == "local") {
      std::string path = get_string(rs, "path", where, true);
      std::string format = get_string(rs, "format", where);
      if (format.empty()) format = ends_with(path, ".json") ? "source" : "binary";
      if (format != "binary" && format != "source") throw ConfigError(cat(where, ": unknown format ", quote(format)));
      std::string bytes;
      try {
        bytes = read_regular_file(path, kMaxRuleSetFileBytes);
      } catch (const ConfigError& e) {
        throw ConfigError(cat(where, ": ", e.what()));
      }
      set = parse_rule_set_file(bytes, tag, format == "binary");
    } else if (type == "remote") {
      // Never downloaded here: the set matches nothing, and says so once.
      get_string(rs, "url", where, true);
      log_warn("router: rule-set ", quote(tag),
               " is remote; this core does not download rule sets, it matches nothing");
      set = std::make_shared<RuleSet>();
      set->tag = tag;
    } else {
      throw ConfigError(cat(where, ": unknown rule-set type ", quote(type)));
    }
    out.emplace(tag, std::move(set));
  }
  return out;
}

}  // namespace zc
