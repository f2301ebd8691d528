#pragma once
// Local rule sets and the desktop's route rules. The core never downloads a
// rule set here: each one the subscription declares is swapped for the file of
// the same tag shipped in "rulesets/", rule sets without a file are left out,
// and the rules that need them are narrowed or dropped, so the core never sees
// a reference to a missing set. Four fixed desktop rules are made sure of.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorv::singbox {

// Letters, digits, "-", "." and "_" only: the tags that may become file names.
bool is_valid_tag(std::string_view tag);
// A subscription's tag that may be used verbatim as a file stem in the
// rule-set directory: not empty, no "/", "\\", "..", leading "." or control
// character (NUL included); spaces and non-ASCII letters are fine.
bool is_safe_tag_stem(std::string_view tag);

// The shipped rule sets: their directory, resolved once per object (the
// engine holds the application's one), none when the resource directory
// cannot be found.
class RuleSets {
 public:
  RuleSets() = default;
  RuleSets(const RuleSets&) = delete;
  RuleSets& operator=(const RuleSets&) = delete;

  std::optional<std::filesystem::path> dir();
  // Sorted, without duplicates; empty before `dir` has run or on any problem.
  std::vector<std::string> bundled_tags() const;

 private:
  std::once_flag once_;
  mutable std::mutex mu_;
  bool filled_ = false;
  std::optional<std::filesystem::path> dir_;
};
std::vector<std::string> ruleset_tags_in(const std::filesystem::path& dir);

struct LocalRuleSets {
  std::vector<Json> entries;  // {"format","path","tag","type"} in the subscription's order
  std::set<std::string> installed;
};
LocalRuleSets local_rule_sets(const Json& config, const std::optional<std::filesystem::path>& dir);
void install_rule_sets(Json& route, std::vector<Json> entries);

std::optional<Json> narrow_rule(const Json& rule, const std::set<std::string>& installed);
Json rules_for_desktop(const Json& rules, const std::set<std::string>& installed);
Json desktop_route_rules(const Json& config, const std::set<std::string>& installed);

}  // namespace zorv::singbox
