#include "singbox/rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "singbox/paths.h"
#include "base/text.h"
#include "base/log.h"

namespace zorv::singbox {

namespace {
constexpr const char* kTarget = "zorvvpn_lib::singbox::rules";
constexpr std::string_view kExt = ".srs";

bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);  // links followed
}

Json fixed_rule(int n) {
  switch (n) {
    case 1:
      return Json{{"action", "sniff"}};
    case 2:
      return Json{{"action", "hijack-dns"}, {"protocol", "dns"}};
    case 3:
      return Json{{"ip_is_private", true}, {"outbound", "direct"}};
    default:
      return Json{{"action", "reject"}, {"ip_version", 6}, {"method", "default"}, {"no_drop", true}};
  }
}

// Value equality where an integer and a floating-point number never match:
// nlohmann compares 6 and 6.0 as equal, the rule list must not.
bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto jt = b.find(it.key());
      if (jt == b.end() || !same_value(*it, *jt)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

bool contains_rule(const Json& list, const Json& rule) {
  return std::any_of(list.begin(), list.end(), [&](const Json& r) { return same_value(r, rule); });
}
}  // namespace

bool is_valid_tag(std::string_view tag) {
  if (tag.empty()) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

bool is_safe_tag_stem(std::string_view tag) {
  if (tag.empty() || tag.front() == '.') return false;
  if (tag.find("..") != std::string_view::npos) return false;
  return std::none_of(tag.begin(), tag.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
  });
}

std::optional<std::filesystem::path> RuleSets::dir() {
  std::call_once(once_, [this] {
    std::optional<std::filesystem::path> value;
    auto res = resource_dir();
    if (res.ok()) {
      value = *res / "rulesets";
    } else {
      ZLOG_WARN(kTarget, "resource_dir 拿不到({}), 本次不带本地规则集", res.error().full());
    }
    std::lock_guard lk(mu_);
    dir_ = std::move(value);
    filled_ = true;
  });
  std::lock_guard lk(mu_);
  return dir_;
}

std::vector<std::string> RuleSets::bundled_tags() const {
  std::optional<std::filesystem::path> dir;
  {
    std::lock_guard lk(mu_);
    if (!filled_) return {};
    dir = dir_;
  }
  if (!dir) return {};
  auto tags = ruleset_tags_in(*dir);
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

std::vector<std::string> ruleset_tags_in(const std::filesystem::path& dir) {
  std::vector<std::string> tags;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return tags;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_regular(it->path())) continue;
    std::string name = text::lossy_utf8(it->path().filename().native());
    if (name.size() <= kExt.size() || name.compare(name.size() - kExt.size(), kExt.size(), kExt) != 0) continue;
    std::string stem = name.substr(0, name.size() - kExt.size());
    if (!is_valid_tag(stem)) continue;
    tags.push_back(std::move(stem));
  }
  return tags;
}

LocalRuleSets local_rule_sets(const Json& config, const std::optional<std::filesystem::path>& dir) {
  LocalRuleSets out;
  if (!dir) return out;
  if (!config.is_object()) return out;
  auto route = config.find("route");
  if (route == config.end() || !route->is_object()) return out;
  auto sets = route->find("rule_set");
  if (sets == route->end() || !sets->is_array()) return out;
  for (const auto& rs : *sets) {
    if (!rs.is_object()) continue;
    auto tag_it = rs.find("tag");
    if (tag_it == rs.end() || !tag_it->is_string()) continue;
    const std::string tag = tag_it->get<std::string>();
    // The tag comes from the server and becomes part of a path: it is used
    // verbatim (spaces, any letters), but nothing that could name a file
    // outside the rule-set directory ("../x", "a/b", ".x") or break the path.
    if (!is_safe_tag_stem(tag)) {
      ZLOG_WARN(kTarget, "规则集 {} 的 tag 含不允许的字符, 引用它的规则将被跳过", Json(tag).dump());
      continue;
    }
    auto path = *dir / (tag + std::string(kExt));
    if (is_regular(path)) {
      Json entry = Json::object();
      entry["format"] = "binary";
      entry["path"] = text::lossy_utf8(path.native());
      entry["tag"] = tag;
      entry["type"] = "local";
      out.entries.push_back(std::move(entry));
      out.installed.insert(tag);
    } else {
      ZLOG_WARN(kTarget, "规则集 {} 没随包安装({}), 引用它的规则将被跳过", tag, text::lossy_utf8(path.native()));
    }
  }
  return out;
}

void install_rule_sets(Json& route, std::vector<Json> entries) {
  if (entries.empty()) {
    route.erase("rule_set");
  } else {
    route["rule_set"] = Json(std::move(entries));
  }
}

std::optional<Json> narrow_rule(const Json& rule, const std::set<std::string>& installed) {
  if (!rule.is_object()) return rule;
  auto type = rule.find("type");
  if (type != rule.end() && type->is_string() && type->get_ref<const std::string&>() == "logical") {
    auto subs = rule.find("rules");
    if (subs == rule.end() || !subs->is_array()) return std::nullopt;
    Json kept = Json::array();
    bool dropped_any = false;
    for (const auto& sub : *subs) {
      if (auto n = narrow_rule(sub, installed)) {
        kept.push_back(std::move(*n));
      } else {
        dropped_any = true;
      }
    }
    auto mode = rule.find("mode");
    bool is_and = mode != rule.end() && mode->is_string() && mode->get_ref<const std::string&>() == "and";
    if (kept.empty() || (is_and && dropped_any)) return std::nullopt;
    Json copy = rule;
    copy["rules"] = std::move(kept);
    return copy;
  }
  auto rs = rule.find("rule_set");
  if (rs != rule.end() && rs->is_array()) {
    Json left = Json::array();
    for (const auto& t : *rs) {
      if (t.is_string() && installed.count(t.get<std::string>())) left.push_back(t);
    }
    if (left.empty()) return std::nullopt;
    Json copy = rule;
    copy["rule_set"] = std::move(left);
    return copy;
  }
  return rule;
}

Json rules_for_desktop(const Json& rules, const std::set<std::string>& installed) {
  Json out = Json::array();
  if (!rules.is_array()) return out;
  for (const auto& r : rules) {
    if (auto n = narrow_rule(r, installed)) out.push_back(std::move(*n));
  }
  return out;
}

Json desktop_route_rules(const Json& config, const std::set<std::string>& installed) {
  Json list = Json::array();
  if (config.is_object()) {
    auto route = config.find("route");
    if (route != config.end() && route->is_object()) {
      auto rules = route->find("rules");
      if (rules != route->end() && rules->is_array()) list = rules_for_desktop(*rules, installed);
    }
  }
  for (int n = 1; n <= 3; ++n) {
    Json rule = fixed_rule(n);
    if (!contains_rule(list, rule)) list.insert(list.begin() + (n - 1), std::move(rule));
  }
  Json reject = fixed_rule(4);
  if (!contains_rule(list, reject)) {
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& r = list[i];
      if (!r.is_object()) continue;
      auto priv = r.find("ip_is_private");
      if (priv != r.end() && priv->is_boolean() && priv->get<bool>() && r.contains("outbound")) {
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(reject));
        break;
      }
    }
  }
  return list;
}

}  // namespace zorv::singbox
