#pragma once
// The queue of telemetry events: at most 50, oldest first, kept in memory and
// in "telemetry.json" of the data directory, posted to the control plane by the
// flush. Records come from concurrent command bodies and tasks; none is lost.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.h"
#include "base/clock.h"
#include "base/json.h"
#include "lkgc/flow.h"

namespace zorv::api {
class Client;
class ClientConfig;
}  // namespace zorv::api

namespace zorv::telemetry {

inline constexpr std::size_t kMaxEvents = 50;
inline constexpr std::string_view kQueueFile = "telemetry.json";

struct Event {
  std::string kind;
  std::uint64_t at = 0;
  std::string client_version;
  std::optional<std::string> connection_source;
  std::optional<std::string> controlplane_failure_reason;
  std::uint32_t endpoint_attempt_count = 0;
  std::optional<std::int64_t> lkgc_age_secs;
  bool offline_connection_success = false;
  bool offline_connection_failure = false;
  std::optional<std::string> candidate_rejected;
  std::optional<std::string> stage;
  std::optional<std::string> refresh_outcome;
  std::optional<std::string> refresh_reason;
  bool pending_rejected = false;
  std::optional<std::string> platform;
  std::optional<std::string> event_id;
  std::optional<std::string> result;
  std::optional<std::string> platform_detail;
  std::optional<std::string> elapsed_bucket;
  std::optional<std::string> config_revision;
  bool operator==(const Event&) const = default;
};

// The queue file's form: keys in declared order; the first eleven always (null
// when absent), the rest only when present (`pending_rejected` only when true).
OJson to_queue_json(const Event& e);
// The flush body's form: the same keys in byte order.
Json to_body_json(const Event& e);
// A stored event; none when a required key is missing or any known key has the
// wrong type. Unknown keys are ignored.
std::optional<Event> event_from_json(const Json& j);

// "lt1s", "1_3s", "3_10s", "10_30s", "gt30s".
std::string_view elapsed_bucket(std::uint64_t elapsed_ms);

// The "connect_outcome" event of one smart connect; `events_on` adds the line
// statistics keys, `config_text` (the configuration that became active) its
// revision.
Event outcome_event(const lkgc::Telemetry& t, const lkgc::ConnectResult& result, std::uint64_t elapsed_ms,
                    const std::optional<std::string>& config_text, bool events_on, const Clock& clock = real_clock());

// The queue of the application. One per application, built by the
// composition root; a new one reads the file afresh, as a new process does.
// `config` says whether line statistics go into the events (read at every
// record), `clock` stamps them.
class Queue {
 public:
  explicit Queue(const api::ClientConfig& config, const Clock& clock = real_clock()) : config_(config), clock_(clock) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends a "connect_outcome" event; never fails.
  void record_outcome(const lkgc::Telemetry& t, const lkgc::ConnectResult& result, std::uint64_t elapsed_ms,
                      const std::optional<std::string>& config_text);
  // Appends a "config_refresh" event; never fails.
  void record_refresh(const std::string& outcome, const std::string& reason);

  // The current queue, oldest first.
  std::vector<Event> load();
  // Makes `events` the queue (the newest 50 of them).
  void save(std::vector<Event> events);

  // Posts every queued event in one request and, once the control plane took
  // them, removes exactly those: events recorded while the request was out stay
  // for the next flush. The number sent; 0 without a request for an empty queue.
  api::ApiResult<std::uint64_t> flush(api::Client& control_plane, const std::string& api_base,
                                      const std::string& access_token);

 private:
  // Every event carries a number that is unique in this queue, so that a
  // flush can remove exactly the events it sent, whatever was recorded or
  // dropped from the front meanwhile.
  struct Queued {
    std::uint64_t seq;
    Event event;
  };
  std::vector<Queued>& cache_locked();
  void append(Event e);

  const api::ClientConfig& config_;
  const Clock& clock_;
  // The lock is held across each change and its file write, so two records
  // never overwrite each other and the file never falls behind the list.
  std::mutex mu_;                             // QUEUE
  std::optional<std::vector<Queued>> cache_;  // filled by the first read
  std::uint64_t next_seq_ = 1;
  std::mutex flush_mu_;  // one flush at a time: no event is sent twice
};

}  // namespace zorv::telemetry
