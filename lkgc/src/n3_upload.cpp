// The upload's pure half: the core's snapshot, the batch and the request body.
#include <limits>

#include "base/json.h"
#include "json_strict.h"
#include "lkgc/n3.h"

namespace lkgc::n3 {

namespace {

using json = nlohmann::json;

// Reads the members of one window; `error` names the first that does not fit.
struct Reader {
  const json& obj;
  std::string& error;

  const json* member(const char* key, bool required) {
    auto it = obj.find(key);
    if (it == obj.end()) {
      if (required) error = std::string("missing field `") + key + "`";
      return nullptr;
    }
    return &*it;
  }
  bool bad(const char* key) {
    error = std::string("invalid type or range for field `") + key + "`";
    return false;
  }
  bool text(const char* key, std::string& out) {
    const json* v = member(key, true);
    if (!v) return false;
    if (!v->is_string()) return bad(key);
    out = v->get<std::string>();
    return true;
  }
  bool i64(const char* key, std::int64_t& out, bool required) {
    const json* v = member(key, required);
    if (!v) return !required;
    return detail::read_i64(*v, out) || bad(key);
  }
  bool u64(const char* key, std::uint64_t& out) {
    const json* v = member(key, false);
    if (!v) return true;
    if (v->is_number_unsigned()) {
      out = v->get<std::uint64_t>();
      return true;
    }
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(v->get<std::int64_t>());
      return true;
    }
    return bad(key);
  }
  bool u32(const char* key, std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!u64(key, v)) return false;
    if (v > std::numeric_limits<std::uint32_t>::max()) return bad(key);
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  bool opt_i32(const char* key, std::optional<std::int32_t>& out) {
    const json* v = member(key, false);
    if (!v || v->is_null()) return true;
    std::int64_t x = 0;
    if (!detail::read_i64(*v, x) || x < std::numeric_limits<std::int32_t>::min() ||
        x > std::numeric_limits<std::int32_t>::max())
      return bad(key);
    out = static_cast<std::int32_t>(x);
    return true;
  }
  bool boolean(const char* key, bool& out) {
    const json* v = member(key, false);
    if (!v) return true;
    if (!v->is_boolean()) return bad(key);
    out = v->get<bool>();
    return true;
  }
};

std::optional<LocalWindow> read_window(const json& v, std::string& error) {
  if (!v.is_object()) {
    error = "invalid type: expected a window object";
    return std::nullopt;
  }
  LocalWindow w;
  Reader r{v, error};
  bool ok = r.text("tag", w.tag) && r.text("link", w.link) && r.text("probe_version", w.probe_version) &&
            r.i64("window_start", w.window_start, true) && r.i64("window_seconds", w.window_seconds, true) &&
            r.text("config_revision", w.config_revision) && r.u32("n_success", w.n_success) &&
            r.u32("n_timeout", w.n_timeout) && r.u32("n_dial_error", w.n_dial_error) &&
            r.u32("n_http_error", w.n_http_error) && r.u32("n_cancelled", w.n_cancelled) &&
            r.u32("n_unknown", w.n_unknown) && r.u32("n_core_no_result", w.n_core_no_result) &&
            r.opt_i32("delay_p50_ms", w.delay_p50_ms) && r.opt_i32("delay_p90_ms", w.delay_p90_ms) &&
            r.i64("uptime_sec", w.uptime_sec, false) && r.u64("loss_dropped", w.loss_dropped) &&
            r.boolean("loss_core_restart", w.loss_core_restart) && r.u64("loss_late", w.loss_late);
  if (!ok) return std::nullopt;
  return w;
}

}  // namespace

std::optional<Snapshot> Snapshot::from_json(std::string_view text, std::string& error) {
  // The strict reader refuses a member repeated in any object.
  auto doc = zorv::parse_strict(text);
  if (!doc.ok()) {
    error = doc.error().outermost();
    return std::nullopt;
  }
  const json& d = doc.value();
  if (!d.is_object()) {
    error = "invalid type: expected a snapshot object";
    return std::nullopt;
  }
  Snapshot s;
  Reader r{d, error};
  if (!r.boolean("enabled", s.enabled)) return std::nullopt;
  if (auto it = d.find("revision"); it != d.end()) {
    if (!it->is_string()) return r.bad("revision"), std::nullopt;
    s.revision = it->get<std::string>();
  }
  if (auto it = d.find("save_error"); it != d.end() && !it->is_null()) {
    if (!it->is_string()) return r.bad("save_error"), std::nullopt;
    s.save_error = it->get<std::string>();
  }
  if (auto it = d.find("windows"); it != d.end()) {
    if (!it->is_array()) return r.bad("windows"), std::nullopt;
    for (const auto& w : *it) {
      auto win = read_window(w, error);
      if (!win) return std::nullopt;
      s.windows.push_back(std::move(*win));
    }
  }
  return s;
}

std::string UploadSummary::key() const {
  return probe_version + "|" + config_revision + "|" + pid + "|" + protocol + "|" + std::to_string(window_start) + "|" +
         std::to_string(window_seconds) + "|" + target_id;
}

std::string Skipped::to_string() const {
  return "Skipped { unknown_version: " + std::to_string(unknown_version) +
         ", no_revision_meta: " + std::to_string(no_revision_meta) + ", unmapped_tag: " + std::to_string(unmapped_tag) +
         ", unregistered_target: " + std::to_string(unregistered_target) +
         ", already_uploaded: " + std::to_string(already_uploaded) + " }";
}

Batch build_batch(const std::vector<LocalWindow>& windows, const RevisionStore& store,
                  const std::map<std::string, std::string>& targets, const Ledger& ledger) {
  Batch b;
  for (const auto& w : windows) {
    if (w.probe_version != kProbeVersion || w.window_seconds != kWindowSeconds) {
      ++b.skipped.unknown_version;
      continue;
    }
    auto meta = store.revisions.find(w.config_revision);
    if (meta == store.revisions.end()) {
      ++b.skipped.no_revision_meta;
      continue;
    }
    auto line = meta->second.lines.find(w.tag);
    if (line == meta->second.lines.end() || !line->second.pid) {
      ++b.skipped.unmapped_tag;
      continue;
    }
    const std::string* target_id = nullptr;
    for (const auto& [id, link] : targets)
      if (link == w.link) {
        target_id = &id;
        break;
      }
    if (!target_id) {
      ++b.skipped.unregistered_target;
      continue;
    }
    UploadSummary s;
    static_cast<WindowCounts&>(s) = w;
    s.probe_version = w.probe_version;
    s.window_start = w.window_start;
    s.window_seconds = w.window_seconds;
    s.config_revision = w.config_revision;
    s.pid = *line->second.pid;
    s.protocol = line->second.protocol;
    s.target_id = *target_id;
    if (ledger.uploaded.count(s.key())) {
      ++b.skipped.already_uploaded;
      continue;
    }
    b.summaries.push_back(std::move(s));
  }
  return b;
}

json upload_body(std::string_view platform, std::string_view client_version,
                 const std::vector<UploadSummary>& summaries) {
  json list = json::array();
  auto opt = [](const std::optional<std::int32_t>& v) { return v ? json(*v) : json(nullptr); };
  for (const auto& s : summaries) {
    list.push_back(json{{"config_revision", s.config_revision},
                        {"delay_p50_ms", opt(s.delay_p50_ms)},
                        {"delay_p90_ms", opt(s.delay_p90_ms)},
                        {"loss_core_restart", s.loss_core_restart},
                        {"loss_dropped", s.loss_dropped},
                        {"loss_late", s.loss_late},
                        {"n_cancelled", s.n_cancelled},
                        {"n_core_no_result", s.n_core_no_result},
                        {"n_dial_error", s.n_dial_error},
                        {"n_http_error", s.n_http_error},
                        {"n_success", s.n_success},
                        {"n_timeout", s.n_timeout},
                        {"n_unknown", s.n_unknown},
                        {"pid", s.pid},
                        {"probe_version", s.probe_version},
                        {"protocol", s.protocol},
                        {"target_id", s.target_id},
                        {"uptime_sec", s.uptime_sec},
                        {"window_seconds", s.window_seconds},
                        {"window_start", s.window_start}});
  }
  return json{{"client_version", std::string(client_version)},
              {"platform", std::string(platform)},
              {"summaries", std::move(list)}};
}

}  // namespace lkgc::n3
