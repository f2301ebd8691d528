#include "rules.hpp"

#include <set>

#include "log.hpp"

namespace zc {
namespace {

using PortRange = std::pair<uint16_t, uint16_t>;

std::vector<PortRange> parse_ports(const json& r, const char* single, const char* range, const std::string& where) {
  std::vector<PortRange> out;
  for (auto& p : string_list(r, single)) {
    int v = std::atoi(p.c_str());
    if (v < 0 || v > 65535) throw ConfigError(cat(where, ": bad ", single, " ", p));
    out.push_back({uint16_t(v), uint16_t(v)});
  }
  for (auto& s : string_list(r, range)) {
    auto c = s.find(':');
    if (c == std::string::npos) throw ConfigError(cat(where, ": bad ", range, " ", quote(s)));
    int a = c == 0 ? 0 : std::atoi(s.substr(0, c).c_str());
    int b = c + 1 == s.size() ? 65535 : std::atoi(s.substr(c + 1).c_str());
    if (a < 0 || b > 65535 || a > b) throw ConfigError(cat(where, ": bad ", range, " ", quote(s)));
    out.push_back({uint16_t(a), uint16_t(b)});
  }
  return out;
}

bool in_ports(const std::vector<PortRange>& v, uint16_t p) {
  for (auto& [a, b] : v)
    if (p >= a && p <= b) return true;
  return false;
}

std::vector<Cidr> parse_cidrs(const json& r, const char* key, const std::string& where) {
  std::vector<Cidr> out;
  for (auto& s : string_list(r, key)) {
    auto c = Cidr::parse(s);
    if (!c) throw ConfigError(cat(where, ": bad ", key, " ", quote(s)));
    out.push_back(*c);
  }
  return out;
}

// Members that select by things a local mixed inbound cannot see (the process, the
// Wi-Fi network, the user); a rule holding one never matches here.
const std::set<std::string> kUnobservable = {"process_name",
                                             "process_path",
                                             "process_path_regex",
                                             "package_name",
                                             "package_name_regex",
                                             "user",
                                             "user_id",
                                             "wifi_ssid",
                                             "wifi_bssid",
                                             "network_type",
                                             "network_is_expensive",
                                             "network_is_constrained",
                                             "network_interface_address",
                                             "default_interface_address",
                                             "interface_address",
                                             "auth_user",
                                             "client",
                                             "source_geoip",
                                             "geoip",
                                             "geosite",
                                             "domain_regex_set"};

// Members of a route rule that configure its action rather than its condition.
const std::set<std::string> kActionKeys = {"action",
                                           "outbound",
                                           "method",
                                           "no_drop",
                                           "sniffer",
                                           "timeout",
                                           "override_destination",
                                           "override_address",
                                           "override_port",
                                           "network_strategy",
                                           "network_type_fallback",
                                           "fallback_network_type",
                                           "fallback_delay",
                                           "udp_disable_domain_unmapping",
                                           "udp_connect",
                                           "udp_timeout",
                                           "tls_fragment",
                                           "tls_fragment_fallback_delay",
                                           "tls_record_fragment",
                                           "strategy",
                                           "server",
                                           "disable_cache",
                                           "rewrite_ttl",
                                           "client_subnet"};

class DefaultRule : public Rule {
 public:
  DefaultRule(const json& r, const std::string& where, const RuleSetMap* sets) {
    for (auto& [k, v] : r.items()) {
      if (kActionKeys.count(k) || kUnobservable.count(k) || k == "invert" || k == "type") continue;
      static const std::set<std::string> known = {"domain",
                                                  "domain_suffix",
                                                  "domain_keyword",
                                                  "domain_regex",
                                                  "ip_cidr",
                                                  "ip_is_private",
                                                  "source_ip_cidr",
                                                  "source_ip_is_private",
                                                  "port",
                                                  "port_range",
                                                  "source_port",
                                                  "source_port_range",
                                                  "network",
                                                  "protocol",
                                                  "inbound",
                                                  "ip_version",
                                                  "clash_mode",
                                                  "rule_set",
                                                  "rule_set_ip_cidr_match_source",
                                                  "rule_set_ip_cidr_accept_empty",
                                                  "query_type"};
      if (!known.count(k)) throw ConfigError(cat(where, ": unknown rule item ", quote(k)));
      (void)v;
    }
    for (auto& k : kUnobservable)
      if (r.contains(k)) {
        never_ = true;
        log_warn("router: ", where, ": rule item ", quote(k),
                 " cannot be observed on this inbound; the rule never matches");
      }
    invert_ = get_bool(r, "invert");
    for (auto& d : string_list(r, "domain")) domain_.insert(lower(d));
    for (auto& d : string_list(r, "domain_suffix")) suffix_.push_back(lower(d));
    for (auto& d : string_list(r, "domain_keyword")) keyword_.push_back(lower(d));
    for (auto& d : string_list(r, "domain_regex")) {
      try {
        regex_.emplace_back(d, std::regex::ECMAScript | std::regex::optimize);
      } catch (const std::regex_error&) {
        throw ConfigError(cat(where, ": bad domain_regex ", quote(d)));
      }
    }
    ip_ = parse_cidrs(r, "ip_cidr", where);
    ip_private_ = get_bool(r, "ip_is_private");
    src_ip_ = parse_cidrs(r, "source_ip_cidr", where);
    src_private_ = get_bool(r, "source_ip_is_private");
    port_ = parse_ports(r, "port", "port_range", where);
    src_port_ = parse_ports(r, "source_port", "source_port_range", where);
    for (auto& n : string_list(r, "network")) network_.insert(lower(n));
    for (auto& n : string_list(r, "protocol")) protocol_.insert(lower(n));
    for (auto& n : string_list(r, "inbound")) inbound_.insert(n);
    if (r.contains("ip_version")) {
      if (!r["ip_version"].is_number_integer() || (r["ip_version"] != 4 && r["ip_version"] != 6))
        throw ConfigError(cat(where, ": ip_version must be 4 or 6"));
      ip_version_ = r["ip_version"].get<int>();
    }
    clash_mode_ = lower(get_string(r, "clash_mode", where));
    if (!string_list(r, "query_type").empty()) never_ = true;  // DNS rules only
    auto tags = string_list(r, "rule_set");
    if (!tags.empty()) {
      if (!sets) throw ConfigError(cat(where, ": rule_set inside a rule set"));
      for (auto& t : tags) {
        auto it = sets->find(t);
        if (it == sets->end()) throw ConfigError(cat(where, ": rule-set not found: ", t));
        sets_.push_back(it->second.get());
      }
    }
    rs_source_ = get_bool(r, "rule_set_ip_cidr_match_source");
  }

  bool match(const Metadata& m) const override {
    bool r = match_items(m);
    return invert_ ? !r : r;
  }

 private:
  bool domain_match(const std::string& d) const {
    if (d.empty() || d.size() > kMaxDomainLength) return false;  // no DNS name; keeps std::regex off it
    if (domain_.count(d)) return true;
    for (auto& s : suffix_) {
      if (s.empty()) continue;
      if (s[0] == '.') {
        if (ends_with(d, s)) return true;
      } else if (d == s || (ends_with(d, s) && d[d.size() - s.size() - 1] == '.')) {
        return true;
      }
    }
    for (auto& k : keyword_)
      if (d.find(k) != std::string::npos) return true;
    for (auto& re : regex_)
      if (std::regex_search(d, re)) return true;
    return false;
  }

  bool match_items(const Metadata& m) const {
    if (never_) return false;
    if (!domain_.empty() || !suffix_.empty() || !keyword_.empty() || !regex_.empty())
      if (!domain_match(m.domain)) return false;
    if (!ip_.empty() || ip_private_) {
      if (!m.dest_ip) return false;
      bool ok = ip_private_ && is_private_ip(*m.dest_ip);
      for (auto& c : ip_)
        if (!ok && c.contains(*m.dest_ip)) ok = true;
      if (!ok) return false;
    }
    if (!src_ip_.empty() || src_private_) {
      bool ok = src_private_ && is_private_ip(m.src_ip);
      for (auto& c : src_ip_)
        if (!ok && c.contains(m.src_ip)) ok = true;
      if (!ok) return false;
    }
    if (!port_.empty() && !in_ports(port_, m.dest.port)) return false;
    if (!src_port_.empty() && !in_ports(src_port_, m.src_port)) return false;
    if (!network_.empty() && !network_.count(m.network)) return false;
    if (!protocol_.empty() && !protocol_.count(m.protocol)) return false;
    if (!inbound_.empty() && !inbound_.count(m.inbound)) return false;
    if (ip_version_) {
      if (!m.dest_ip) return false;
      if ((ip_version_ == 4) != m.dest_ip->is_v4()) return false;
    }
    if (!clash_mode_.empty() && clash_mode_ != m.clash_mode) return false;
    if (!sets_.empty()) {
      bool any = false;
      for (auto* s : sets_) {
        if (rs_source_) {
          Metadata alt = m;
          alt.dest_ip = m.src_ip;
          if (s->match(alt)) any = true;
        } else if (s->match(m)) {
          any = true;
        }
        if (any) break;
      }
      if (!any) return false;
    }
    return true;
  }

  bool never_ = false, invert_ = false;
  std::set<std::string> domain_;
  std::vector<std::string> suffix_, keyword_;
  std::vector<std::regex> regex_;
  std::vector<Cidr> ip_, src_ip_;
  bool ip_private_ = false, src_private_ = false;
  std::vector<PortRange> port_, src_port_;
  std::set<std::string> network_, protocol_, inbound_;
  int ip_version_ = 0;
  std::string clash_mode_;
  std::vector<const RuleSet*> sets_;
  bool rs_source_ = false;
};

class LogicalRule : public Rule {
 public:
  LogicalRule(const json& r, const std::string& where, const RuleSetMap* sets, int depth) {
    std::string mode = get_string(r, "mode", where, true);
    if (mode == "and") and_ = true;
    else if (mode != "or") throw ConfigError(cat(where, ": logical mode must be \"and\" or \"or\""));
    if (!r.contains("rules") || !r["rules"].is_array() || r["rules"].empty())
      throw ConfigError(cat(where, ": logical rule without rules"));
    size_t i = 0;
    for (auto& sub : r["rules"]) subs_.push_back(parse_rule(sub, cat(where, ".rules[", i++, "]"), sets, depth + 1));
    invert_ = get_bool(r, "invert");
  }
  bool match(const Metadata& m) const override {
    bool r = and_;
    for (auto& s : subs_) {
      bool x = s->match(m);
      if (and_ && !x) {
        r = false;
        break;
      }
      if (!and_ && x) {
        r = true;
        break;
      }
    }
    return invert_ ? !r : r;
  }

 private:
  bool and_ = false, invert_ = false;
  std::vector<RulePtr> subs_;
};

Action parse_action(const json& r, const std::string& where, OutboundSet& outs) {
  Action a;
  std::string act = get_string(r, "action", where);
  if (act.empty()) act = r.contains("outbound") ? "route" : "";
  if (act.empty()) throw ConfigError(cat(where, ": missing action"));
  if (act == "route") {
    std::string tag = get_string(r, "outbound", where, true);
    a.outbound = outs.find(tag);
    if (!a.outbound) throw ConfigError(cat(where, ": outbound not found: ", quote(tag)));
    a.kind = a.outbound->type() == "dns" ? Action::hijack_dns : Action::route;
    a.override_destination = get_bool(r, "override_destination");
  } else if (act == "reject") {
    a.kind = Action::reject;
    std::string m = get_string(r, "method", where, false, "default");
    if (m != "default" && m != "drop") throw ConfigError(cat(where, ": unknown reject method ", quote(m)));
    a.drop = m == "drop";
  } else if (act == "hijack-dns") {
    a.kind = Action::hijack_dns;
  } else if (act == "sniff") {
    a.kind = Action::sniff;
    a.sniffers = string_list(r, "sniffer");
    a.sniff_timeout = parse_duration(r.value("timeout", json()), a.sniff_timeout);
  } else if (act == "resolve") {
    a.kind = Action::resolve;
    a.strategy = parse_strategy(get_string(r, "strategy", where), where);
  } else if (act == "route-options") {
    a.kind = Action::route_options;
    a.override_destination = get_bool(r, "override_destination");
  } else {
    throw ConfigError(cat(where, ": unsupported rule action ", quote(act)));
  }
  return a;
}

}  // namespace

RulePtr parse_rule(const json& r, const std::string& where, const RuleSetMap* sets, int depth) {
  if (!r.is_object()) throw ConfigError(cat(where, ": rule is not an object"));
  std::string type = get_string(r, "type", where, false, "default");
  if (type == "logical") {
    if (depth >= kMaxRuleDepth)
      throw ConfigError(cat(where, ": logical rules nested deeper than ", kMaxRuleDepth, " levels"));
    return std::make_unique<LogicalRule>(r, where, sets, depth);
  }
  if (type != "default") throw ConfigError(cat(where, ": unknown rule type ", quote(type)));
  return std::make_unique<DefaultRule>(r, where, sets);
}

Router::Router(const json& route, OutboundSet& outs) {
  // Without a final, the first outbound the core can carry (a line set aside is gone).
  for (auto* o : outs.ordered())
    if (!o->aside()) {
      final_ = o;
      break;
    }
  if (!final_ && !outs.ordered().empty()) final_ = outs.ordered().front();
  if (route.is_null()) return;
  if (!route.is_object()) throw ConfigError("route: not an object");
  sets_ = load_rule_sets(route);
  if (route.contains("rules")) {
    if (!route["rules"].is_array()) throw ConfigError("route.rules: not a list");
    size_t i = 0;
    for (auto& r : route["rules"]) {
      std::string where = cat("route.rules[", i++, "]");
      RouteRule rr;
      rr.cond = parse_rule(r, where, &sets_);
      rr.action = parse_action(r, where, outs);
      rules_.push_back(std::move(rr));
    }
  }
  std::string fin = get_string(route, "final", "route");
  if (!fin.empty()) {
    final_ = outs.find(fin);
    if (!final_) throw ConfigError(cat("route.final: outbound not found: ", quote(fin)));
  }
  if (!final_) throw ConfigError("missing outbounds");
}

}  // namespace zc
