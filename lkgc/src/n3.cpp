#include "lkgc/n3.h"

#include <algorithm>
#include <cctype>

#include "base/json.h"
#include "json_strict.h"
#include "lkgc/crypto.h"

namespace lkgc::n3 {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// "pid" and "role": missing or null both mean absent; anything else but a
// text makes the record unreadable.
bool get_opt_text(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<RevisionStore> read_store(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto revs = doc.find("revisions");
  if (revs == doc.end() || !revs->is_object()) return std::nullopt;
  RevisionStore store;
  for (auto& [rev, meta_v] : revs->items()) {
    if (!meta_v.is_object()) return std::nullopt;
    auto lines = meta_v.find("lines");
    auto seen = meta_v.find("seen_at");
    if (lines == meta_v.end() || !lines->is_object() || seen == meta_v.end()) return std::nullopt;
    RevisionMeta meta;
    if (!detail::read_i64(*seen, meta.seen_at)) return std::nullopt;
    for (auto& [tag, info_v] : lines->items()) {
      if (!info_v.is_object()) return std::nullopt;
      LineInfo info;
      auto proto = info_v.find("protocol");
      if (proto == info_v.end() || !proto->is_string()) return std::nullopt;
      info.protocol = proto->get<std::string>();
      if (!get_opt_text(info_v, "pid", info.pid) || !get_opt_text(info_v, "role", info.role)) return std::nullopt;
      meta.lines.emplace(tag, std::move(info));
    }
    store.revisions.emplace(rev, std::move(meta));
  }
  return store;
}

std::string compact(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

void RevisionStore::prune(std::int64_t now) {
  std::erase_if(revisions, [now](const auto& entry) {
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, entry.second.seen_at, &age)) return entry.second.seen_at < 0;
    return age > kRevisionMaxAgeSecs;
  });
  while (revisions.size() > kMaxRevisions) {
    // Oldest first; on equal age the revision that sorts first goes (the map
    // iterates in byte order, and min_element keeps the first of equals).
    auto oldest = std::min_element(revisions.begin(), revisions.end(),
                                   [](const auto& a, const auto& b) { return a.second.seen_at < b.second.seen_at; });
    revisions.erase(oldest);
  }
}

std::string RevisionStore::to_json() const {
  ojson revs = ojson::object();
  for (const auto& [rev, meta] : revisions) {
    ojson lines = ojson::object();
    for (const auto& [tag, info] : meta.lines) {
      ojson li = ojson::object();
      if (info.pid) li["pid"] = *info.pid;
      li["protocol"] = info.protocol;
      if (info.role) li["role"] = *info.role;
      lines[tag] = std::move(li);
    }
    ojson m = ojson::object();
    m["lines"] = std::move(lines);
    m["seen_at"] = meta.seen_at;
    revs[rev] = std::move(m);
  }
  ojson root = ojson::object();
  root["revisions"] = std::move(revs);
  return compact(root);
}

RevisionStore RevisionStore::from_json(std::string_view text) {
  auto doc = zorv::parse_strict(text);
  if (!doc) return {};
  return read_store(*doc).value_or(RevisionStore{});
}

void Ledger::mark(const std::vector<std::string>& keys, std::int64_t now) {
  if (keys.empty()) return;
  for (const auto& k : keys) uploaded[k] = now;
  std::erase_if(uploaded, [now](const auto& entry) {
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, entry.second, &age)) return entry.second < 0;
    return age > kLedgerMaxAgeSecs;
  });
}

std::string Ledger::to_json() const {
  ojson up = ojson::object();
  for (const auto& [k, t] : uploaded) up[k] = t;
  ojson root = ojson::object();
  root["uploaded"] = std::move(up);
  return compact(root);
}

Ledger Ledger::from_json(std::string_view text) {
  auto doc = zorv::parse_strict(text);
  if (!doc || !doc->is_object()) return {};
  auto up = doc->find("uploaded");
  if (up == doc->end() || !up->is_object()) return {};
  Ledger ledger;
  for (auto& [k, v] : up->items()) {
    std::int64_t t = 0;
    if (!detail::read_i64(v, t)) return {};
    ledger.uploaded.emplace(k, t);
  }
  return ledger;
}

std::string line_id(std::string_view tag) {
  auto d = sha256(tag);
  return to_hex(std::span<const std::uint8_t>(d.data(), 4));
}

std::string config_revision(std::string_view config_text) {
  auto d = sha256(config_text);
  return to_hex(std::span<const std::uint8_t>(d.data(), 16));
}

std::unordered_map<std::string, std::string> outbound_types(std::string_view config_text) {
  std::unordered_map<std::string, std::string> out;
  std::string error;
  auto doc = detail::parse_generic(config_text, error);
  if (!doc || !doc->is_object()) return out;
  auto obs = doc->find("outbounds");
  if (obs == doc->end() || !obs->is_array()) return out;
  for (const json& ob : *obs) {
    if (!ob.is_object()) continue;
    auto tag = ob.find("tag");
    auto type = ob.find("type");
    auto server = ob.find("server");
    if (tag == ob.end() || !tag->is_string() || type == ob.end() || !type->is_string() || server == ob.end() ||
        !server->is_string() || server->get_ref<const std::string&>().empty()) {
      continue;
    }
    out[tag->get<std::string>()] = type->get<std::string>();
  }
  return out;
}

std::unordered_map<std::string, std::string> parse_keyed(std::string_view text, char sep) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::unordered_map<std::string, std::string> out;
  if (text.size() < 2 || text.substr(0, 2) != "1;") return out;
  text.remove_prefix(2);
  for (;;) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    auto at = item.find(sep);
    if (at == 8 && at + 1 < item.size() && std::all_of(item.begin(), item.begin() + 8, [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }))
      out[std::string(item.substr(0, 8))] = std::string(item.substr(9));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string RevisionStore::record(std::string_view config_text, const std::optional<std::string>& path_map,
                                  const std::optional<std::string>& line_roles, std::int64_t now) {
  std::string revision = config_revision(config_text);
  auto pids = path_map ? parse_keyed(*path_map, ':') : std::unordered_map<std::string, std::string>{};
  auto roles = line_roles ? parse_keyed(*line_roles, '=') : std::unordered_map<std::string, std::string>{};
  if (pids.empty() && roles.empty()) return revision;
  RevisionMeta meta;
  meta.seen_at = now;
  for (const auto& [tag, type] : outbound_types(config_text)) {
    auto id = line_id(tag);
    auto p = pids.find(id);
    auto r = roles.find(id);
    if (p == pids.end() && r == roles.end()) continue;
    LineInfo info;
    if (p != pids.end()) info.pid = p->second;
    info.protocol = type;
    if (r != roles.end()) info.role = r->second;
    meta.lines[tag] = std::move(info);
  }
  revisions[revision] = std::move(meta);
  prune(now);
  return revision;
}

std::unordered_map<std::string, std::string> RevisionStore::roles_for(std::string_view config_text) const {
  std::unordered_map<std::string, std::string> out;
  auto it = revisions.find(config_revision(config_text));
  if (it == revisions.end()) return out;
  for (const auto& [tag, info] : it->second.lines)
    if (info.role) out[tag] = *info.role;
  return out;
}

std::string new_event_id() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  return to_hex(b);
}

ResultClass connect_result_class(const Outcome& outcome) {
  const Failed* f = outcome.as_failed();
  if (!f) return {"CONNECTED", std::nullopt};
  std::string detail(to_string(f->stage));
  switch (f->stage) {
    case FailStage::ControlPlaneRejected:
      return {"ENTITLEMENT_DENIED", detail};
    case FailStage::NoLkgc:
    case FailStage::LkgcUnusable:
      return {"CONFIG_ERROR", detail};
    case FailStage::CoreStart:
      return {"CORE_START_ERROR", detail};
    case FailStage::NoNodeReachable:
      return {"EXIT_UNREACHABLE", detail};
  }
  return {"EXIT_UNREACHABLE", detail};
}

}  // namespace lkgc::n3
