#include "telemetry/queue.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "api/client.h"
#include "api/data_dir.h"
#include "base/fs.h"
#include "base/identity.h"
#include "lkgc/n3.h"
#include "n3/switches.h"

namespace zorv::telemetry {

namespace {

template <typename J>
J to_json_t(const Event& e) {
  auto opt = [](const auto& v) { return v ? J(*v) : J(nullptr); };
  J j = J::object();
  j["kind"] = e.kind;
  j["at"] = e.at;
  j["client_version"] = e.client_version;
  j["connection_source"] = opt(e.connection_source);
  j["controlplane_failure_reason"] = opt(e.controlplane_failure_reason);
  j["endpoint_attempt_count"] = e.endpoint_attempt_count;
  j["lkgc_age_secs"] = opt(e.lkgc_age_secs);
  j["offline_connection_success"] = e.offline_connection_success;
  j["offline_connection_failure"] = e.offline_connection_failure;
  j["candidate_rejected"] = opt(e.candidate_rejected);
  j["stage"] = opt(e.stage);
  if (e.refresh_outcome) j["refresh_outcome"] = *e.refresh_outcome;
  if (e.refresh_reason) j["refresh_reason"] = *e.refresh_reason;
  if (e.pending_rejected) j["pending_rejected"] = true;
  if (e.platform) j["platform"] = *e.platform;
  if (e.event_id) j["event_id"] = *e.event_id;
  if (e.result) j["result"] = *e.result;
  if (e.platform_detail) j["platform_detail"] = *e.platform_detail;
  if (e.elapsed_bucket) j["elapsed_bucket"] = *e.elapsed_bucket;
  if (e.config_revision) j["config_revision"] = *e.config_revision;
  return j;
}

// Reads one member into `out`; false when it is there with the wrong type.
// Missing or null leaves an optional absent; `required` refuses missing.
bool read_text(const Json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_required_text(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_required_bool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool read_unsigned(const Json& j, const char* key, std::uint64_t max, std::uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
  } else {
    auto v = it->get<std::int64_t>();
    if (v < 0) return false;
    out = static_cast<std::uint64_t>(v);
  }
  return out <= max;
}

std::uint64_t unix_now(const Clock& clock) {
  auto secs = clock.unix_seconds();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Event base_event(std::string kind, const Clock& clock) {
  Event e;
  e.kind = std::move(kind);
  e.at = unix_now(clock);
  e.client_version = std::string(identity::kVersion);
  e.platform = std::string(identity::kPlatform);
  return e;
}

std::vector<Event> read_file_events() {
  auto dir = api::bootstrap_dir();
  if (!dir) return {};
  auto text = fs::read_file(*dir / std::string(kQueueFile));
  if (!text) return {};
  auto doc = parse(*text);
  if (!doc || !doc->is_array()) return {};
  std::vector<Event> out;
  for (const auto& item : *doc) {
    auto e = event_from_json(item);
    if (!e) return {};
    out.push_back(std::move(*e));
  }
  return out;
}

template <typename Q>
void trim_locked(std::vector<Q>& q) {
  if (q.size() > kMaxEvents) q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(q.size() - kMaxEvents));
}

// Replaces the file atomically: a crash mid-write leaves the previous queue,
// never a torn file that would read as empty. Failures are dropped; the list
// in memory stands.
template <typename Q>
void write_locked(const std::vector<Q>& q) {
  if (!api::bootstrap_dir()) return;
  OJson arr = OJson::array();
  for (const auto& x : q) arr.push_back(to_queue_json(x.event));
  (void)api::write_data_file(kQueueFile, dump(arr));
}

}  // namespace

std::vector<Queue::Queued>& Queue::cache_locked() {
  if (!cache_) {
    cache_.emplace();
    for (auto& e : read_file_events()) cache_->push_back({next_seq_++, std::move(e)});
  }
  return *cache_;
}

void Queue::append(Event e) {
  std::lock_guard lk(mu_);
  auto& q = cache_locked();
  q.push_back({next_seq_++, std::move(e)});
  trim_locked(q);
  write_locked(q);
}

OJson to_queue_json(const Event& e) { return to_json_t<OJson>(e); }
Json to_body_json(const Event& e) { return to_json_t<Json>(e); }

std::optional<Event> event_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Event e;
  std::uint64_t at = 0, count = 0;
  bool ok = read_required_text(j, "kind", e.kind) &&
            read_unsigned(j, "at", std::numeric_limits<std::uint64_t>::max(), at) &&
            read_required_text(j, "client_version", e.client_version) &&
            read_text(j, "connection_source", e.connection_source) &&
            read_text(j, "controlplane_failure_reason", e.controlplane_failure_reason) &&
            read_unsigned(j, "endpoint_attempt_count", std::numeric_limits<std::uint32_t>::max(), count) &&
            read_required_bool(j, "offline_connection_success", e.offline_connection_success) &&
            read_required_bool(j, "offline_connection_failure", e.offline_connection_failure) &&
            read_text(j, "candidate_rejected", e.candidate_rejected) && read_text(j, "stage", e.stage) &&
            read_text(j, "refresh_outcome", e.refresh_outcome) && read_text(j, "refresh_reason", e.refresh_reason) &&
            read_text(j, "platform", e.platform) && read_text(j, "event_id", e.event_id) &&
            read_text(j, "result", e.result) && read_text(j, "platform_detail", e.platform_detail) &&
            read_text(j, "elapsed_bucket", e.elapsed_bucket) && read_text(j, "config_revision", e.config_revision);
  if (!ok) return std::nullopt;
  e.at = at;
  e.endpoint_attempt_count = static_cast<std::uint32_t>(count);
  if (auto it = j.find("lkgc_age_secs"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      return std::nullopt;
    e.lkgc_age_secs = it->get<std::int64_t>();
  }
  if (auto it = j.find("pending_rejected"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    e.pending_rejected = it->get<bool>();
  }
  return e;
}

std::string_view elapsed_bucket(std::uint64_t ms) {
  if (ms < 1000) return "lt1s";
  if (ms < 3000) return "1_3s";
  if (ms < 10000) return "3_10s";
  if (ms < 30000) return "10_30s";
  return "gt30s";
}

Event outcome_event(const lkgc::Telemetry& t, const lkgc::ConnectResult& result, std::uint64_t elapsed_ms,
                    const std::optional<std::string>& config_text, bool events_on, const Clock& clock) {
  Event e = base_event("connect_outcome", clock);
  if (t.connection_source) e.connection_source = std::string(lkgc::to_string(*t.connection_source));
  if (t.controlplane_failure_reason)
    e.controlplane_failure_reason = std::string(lkgc::to_string(*t.controlplane_failure_reason));
  e.endpoint_attempt_count = t.endpoint_attempt_count;
  e.lkgc_age_secs = t.lkgc_age_secs;
  e.offline_connection_success = t.offline_connection_success;
  e.offline_connection_failure = t.offline_connection_failure;
  e.candidate_rejected = t.candidate_rejected;
  if (const auto* f = std::get_if<lkgc::Failed>(&result)) e.stage = std::string(lkgc::to_string(f->stage));
  e.pending_rejected = t.pending_rejected;
  if (events_on) {
    auto cls = lkgc::n3::connect_result_class(lkgc::Outcome{result, t});
    e.event_id = lkgc::n3::new_event_id();
    e.result = cls.cls;
    e.platform_detail = cls.detail;
    e.elapsed_bucket = std::string(elapsed_bucket(elapsed_ms));
    if (config_text) e.config_revision = lkgc::n3::config_revision(*config_text);
  }
  return e;
}

void Queue::record_outcome(const lkgc::Telemetry& t, const lkgc::ConnectResult& result, std::uint64_t elapsed_ms,
                           const std::optional<std::string>& config_text) {
  append(outcome_event(t, result, elapsed_ms, config_text, n3::events_enabled(config_), clock_));
}

void Queue::record_refresh(const std::string& outcome, const std::string& reason) {
  Event e = base_event("config_refresh", clock_);
  e.refresh_outcome = outcome;
  e.refresh_reason = reason;
  append(std::move(e));
}

std::vector<Event> Queue::load() {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (const auto& x : cache_locked()) out.push_back(x.event);
  return out;
}

void Queue::save(std::vector<Event> events) {
  std::lock_guard lk(mu_);
  auto& q = cache_locked();
  q.clear();
  for (auto& e : events) q.push_back({next_seq_++, std::move(e)});
  trim_locked(q);
  write_locked(q);
}

api::ApiResult<std::uint64_t> Queue::flush(api::Client& control_plane, const std::string& api_base,
                                           const std::string& access_token) {
  std::lock_guard flushing(flush_mu_);
  std::vector<Queued> sending;
  {
    std::lock_guard lk(mu_);
    sending = cache_locked();
  }
  if (sending.empty()) return std::uint64_t{0};
  Json events = Json::array();
  for (const auto& x : sending) events.push_back(to_body_json(x.event));
  // The request goes out without the queue lock: records go on meanwhile.
  auto posted = control_plane.post_client_events(api_base, access_token, Json{{"events", std::move(events)}});
  if (!posted.ok()) return std::move(posted).error();
  std::set<std::uint64_t> sent;
  for (const auto& x : sending) sent.insert(x.seq);
  {
    std::lock_guard lk(mu_);
    auto& q = cache_locked();
    std::erase_if(q, [&](const Queued& x) { return sent.count(x.seq) > 0; });
    write_locked(q);
  }
  return static_cast<std::uint64_t>(sending.size());
}

}  // namespace zorv::telemetry
