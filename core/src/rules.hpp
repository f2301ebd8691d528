// Route rules, rule sets and the router's decision.
#pragma once
#include <map>
#include <memory>
#include <regex>

#include "outbound.hpp"

namespace zc {

// What the router knows about a connection when it matches rules.
struct Metadata {
  std::string inbound;
  Target dest;                               // as the client asked for it
  std::string domain;                        // the destination or sniffed name, lower case
  std::optional<asio::ip::address> dest_ip;  // literal, or resolved by a resolve action
  asio::ip::address src_ip;
  uint16_t src_port = 0;
  std::string protocol;  // sniffed: "tls", "http", "dns"
  std::string network = "tcp";
  std::string clash_mode;  // the controller's mode, lower case
};

class RuleSet;
using RuleSetMap = std::map<std::string, std::shared_ptr<RuleSet>>;

class Rule {
 public:
  virtual ~Rule() = default;
  virtual bool match(const Metadata& m) const = 0;
};
using RulePtr = std::unique_ptr<Rule>;

// Parses one rule's condition (a default rule or a logical rule). `sets` may be null
// inside rule sets, where rule_set references are not allowed.
// Logical rules nest at most kMaxRuleDepth deep: parsing, matching and freeing
// them recurse, and a hostile configuration must not exhaust the stack.
inline constexpr int kMaxRuleDepth = 128;
RulePtr parse_rule(const json& r, const std::string& where, const RuleSetMap* sets, int depth = 0);

// The largest local rule-set file read.
inline constexpr size_t kMaxRuleSetFileBytes = 64u << 20;

class RuleSet {
 public:
  std::string tag;
  std::vector<RulePtr> rules;
  bool match(const Metadata& m) const {
    for (auto& r : rules)
      if (r->match(m)) return true;
    return false;
  }
};

// Loads the route's "rule_set" list. Local files are read now: our own compiled
// format, or the JSON source format; remote sets are never downloaded.
RuleSetMap load_rule_sets(const json& route);
// Our compiled rule-set file: magic "ZRS", version byte 1, then the JSON source text.
std::shared_ptr<RuleSet> parse_rule_set_file(const std::string& bytes, const std::string& tag, bool binary);

struct Action {
  enum Kind { route, reject, hijack_dns, sniff, resolve, route_options } kind = route;
  Outbound* outbound = nullptr;
  bool drop = false;  // reject: close without an answer
  std::chrono::milliseconds sniff_timeout{300};
  std::vector<std::string> sniffers;  // empty = all
  bool override_destination = false;
  DnsStrategy strategy = DnsStrategy::as_is;
};

struct RouteRule {
  RulePtr cond;
  Action action;
};

class Router {
 public:
  Router(const json& route, OutboundSet& outs);
  const std::vector<RouteRule>& rules() const { return rules_; }
  Outbound* final_outbound() const { return final_; }
  size_t rule_set_count() const { return sets_.size(); }

 private:
  RuleSetMap sets_;
  std::vector<RouteRule> rules_;
  Outbound* final_ = nullptr;
};

}  // namespace zc
